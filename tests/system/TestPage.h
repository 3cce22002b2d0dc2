#pragma once
// A test page on one agent's control channel (page.py over python3-websockets):
// sends the requests a page sends and keeps every reply and notice that
// arrives, in order.

#include "json_line_child.h"

#include <json/json.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct PageEvent {
    bool notice = false;  // a notice (type 2), else a reply (type 1)
    int code = 0;         // the notice code, or the reply's operation bit
    int retValue = 0;     // replies
    std::string text;     // the notice's text, or the reply's param
};

class TestPage {
public:
    // Connects to the agent's control channel; false when the page did not open.
    // launcher: words before the page's command line (e.g. "ip netns exec NS").
    bool open(const std::string& url, const std::vector<std::string>& launcher = {});
    // Ends the page (at the latest when it goes).
    void close();
    ~TestPage() { close(); }

    // One request frame: cmdType and the identifier, with the other fields.
    void send(int cmdType, const std::string& identifier, const Json::Value& fields = Json::Value());

    // The session functions a page calls; each waits for its reply and
    // returns its retValue (-1 when no reply came within the bound).
    int initRemoteInfo(const std::string& id, bool driver, const std::string& server, int port);
    int startRemote(const std::string& id, bool viewer);
    // Sends StartRemote without waiting: both pages' requests can then go
    // out together, and waitReply(0x8) takes each answer.
    void requestStartRemote(const std::string& id, bool viewer);
    int stopRemote(const std::string& id);
    int disConnect(const std::string& id);
    int setParam(const std::string& id, int flag, const std::string& value);
    int startFileTransfer(const std::string& id, bool viewer);
    int recordEvent(const std::string& id, int eventType);
    int initDirectInfo(const std::string& id, bool ssl);
    int getRemoteState(const std::string& id);

    // Waits (reading what arrives) until a notice of the code has come, the
    // page's connection ended, or the bound passed; the text of the first
    // such notice not yet taken by an earlier wait.
    bool waitNotice(int code, std::string* text = nullptr,
                    std::chrono::milliseconds bound = std::chrono::seconds(60));
    // Reads what arrives within the bound without waiting for anything.
    void drain(std::chrono::milliseconds bound);
    const std::vector<PageEvent>& events() const { return m_events; }
    // "n<code>=<text>" of every notice so far, for messages.
    std::string noticeList() const;
    bool closed() const { return m_closed; }

    // The retValue of the first reply with the operation bit not yet taken.
    int waitReply(int bit, std::chrono::milliseconds bound = std::chrono::seconds(60));

private:
    // Sends the request and waits for its reply's retValue.
    int call(int bit, const std::string& id, const Json::Value& fields = Json::Value());
    // Takes the first event of the kind and code that no earlier wait took.
    bool take(bool notice, int code, PageEvent* found);
    bool waitEvent(bool notice, int code, PageEvent* found, std::chrono::milliseconds bound);
    // Reads one line of the page; false at the bound or when the page ended.
    bool readOne(int timeoutMs);
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound);

    testkit::JsonLineChild m_child;
    bool m_started = false;
    std::vector<PageEvent> m_events;
    std::vector<bool> m_taken;  // per event: consumed by a wait
    bool m_closed = false;
};
