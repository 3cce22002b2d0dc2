/*
 * Drives a page script in a child process: requests go to it as JSON lines, and the lines it
 * prints become a list of events. send() just writes; the waits pull lines through readOne(),
 * which appends to m_events, and take() marks a match in m_taken, so an event that arrives during
 * a wait for another stays there for a later one. Nothing is read between calls, as all reading
 * happens on the caller's thread. open() must come first; after the connection ends, events
 * already kept can still be taken.
 */
#include "TestPage.h"

#include <sstream>

namespace {

// Each value is both the request's cmdType and the code awaited in its reply, which is how call()
// pairs the two.
enum : int {
    kInitRemoteInfo = 0x2,
    kStartRemote = 0x8,
    kStopRemote = 0x10,
    kSetParam = 0x20,
    kGetRemoteState = 0x40,
    kDisConnect = 0x80,
    kInitDirectInfo = 0x200,
    kRecordEvent = 0x400,
    kStartFileTransfer = 0x800,
};

}  // namespace

bool TestPage::open(const std::string& url, const std::vector<std::string>& launcher) {
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {KR_PYTHON, KR_PAGE_SCRIPT, url});
    if (!m_child.start(argv)) return false;
    // Set before the handshake, so close() also ends a child whose page failed to open.
    m_started = true;
    std::string line;
    Json::Value ev;
    if (!m_child.readLine(line, 30000) || !Json::Reader().parse(line, ev) || ev["ev"].asString() != "open")
        return false;
    // The server's greeting comes first.
    return readOne(30000);
}

void TestPage::close() {
    if (!m_started) return;
    // Cleared first, so the destructor's close() after an explicit one does nothing.
    m_started = false;
    Json::Value quit;
    quit["op"] = "quit";
    m_child.writeLine(quit);
    m_child.finish(5000);
}

void TestPage::send(int cmdType, const std::string& identifier, const Json::Value& fields) {
    // The default argument is a null value, which becomes an empty object here. The keys set below
    // replace fields of the same name.
    Json::Value request = fields.isObject() ? fields : Json::Value(Json::objectValue);
    request["cmdType"] = cmdType;
    request["authKey"] = "";
    request["identifier"] = identifier;
    m_child.writeLine(request);
}

// True means a line was consumed, not that an event was added: unparsable lines and other frames
// are skipped, and the caller's loop goes on.
bool TestPage::readOne(int timeoutMs) {
    std::string line;
    if (m_closed || !m_child.readLine(line, timeoutMs)) return false;
    Json::Value ev;
    if (!Json::Reader().parse(line, ev)) return true;
    const std::string kind = ev["ev"].asString();
    if (kind == "closed" || kind == "error") {
        m_closed = true;
        return false;
    }
    const std::string data = ev["data"].asString();
    Json::Value frame;
    // A frame is the character 1 and then JSON: 1{"type":2,"callType":4,"param":"x"} becomes
    // notice 4 with the text x and, as the field is absent, retValue 0.
    if (data.empty() || data[0] != '1' || !Json::Reader().parse(data.substr(1), frame)) return true;
    PageEvent e;
    e.notice = frame["type"].asInt() == 2;
    e.code = frame["callType"].asInt();
    e.retValue = frame["retValue"].asInt();
    e.text = frame["param"].asString();
    m_events.push_back(e);
    // Must grow in step with m_events, since take() uses one index for both.
    m_taken.push_back(false);
    return true;
}

// done() comes before the clock, so a bound of 0 still finds what was already kept but reads
// nothing new. It may consume an event, as take() does, so it is not asked again once it has
// returned true.
bool TestPage::waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !readOne(static_cast<int>(left))) return done();
    }
    return true;
}

bool TestPage::take(bool notice, int code, PageEvent* found) {
    // The search starts at the oldest event, so two equal notices go to two successive waits in
    // order of arrival.
    for (std::size_t i = 0; i < m_events.size(); ++i) {
        if (m_taken[i] || m_events[i].notice != notice || m_events[i].code != code) continue;
        m_taken[i] = true;
        if (found) *found = m_events[i];
        return true;
    }
    return false;
}

bool TestPage::waitEvent(bool notice, int code, PageEvent* found, std::chrono::milliseconds bound) {
    return waitFor([&] { return take(notice, code, found); }, bound);
}

int TestPage::waitReply(int bit, std::chrono::milliseconds bound) {
    PageEvent reply;
    return waitEvent(false, bit, &reply, bound) ? reply.retValue : -1;
}

bool TestPage::waitNotice(int code, std::string* text, std::chrono::milliseconds bound) {
    PageEvent notice;
    if (!waitEvent(true, code, &notice, bound)) return false;
    if (text) *text = notice.text;
    return true;
}

void TestPage::drain(std::chrono::milliseconds bound) {
    // A condition that never holds keeps waitFor reading until the bound passes or the page ends,
    // so a quiet connection costs the full bound.
    waitFor([] { return false; }, bound);
}

std::string TestPage::noticeList() const {
    std::ostringstream out;
    // Notices already taken are listed too; notice 4 comes out as " n4=remotestopped".
    for (const PageEvent& e : m_events)
        if (e.notice) out << " n" << e.code << "=" << e.text;
    return out.str();
}

// The reply is matched by its bit alone, not by id, so an untaken reply to an earlier request of
// the same kind would be taken as this one's answer.
int TestPage::call(int bit, const std::string& id, const Json::Value& fields) {
    send(bit, id, fields);
    return waitReply(bit);
}

int TestPage::initRemoteInfo(const std::string& id, bool driver, const std::string& server, int port) {
    Json::Value f;
    f["asDriver"] = driver ? 1 : 0;
    f["serverAddr"] = server;
    f["serverPort"] = port;
    return call(kInitRemoteInfo, id, f);
}

int TestPage::startRemote(const std::string& id, bool viewer) {
    requestStartRemote(id, viewer);
    return waitReply(kStartRemote);
}

void TestPage::requestStartRemote(const std::string& id, bool viewer) {
    Json::Value f;
    f["isViewer"] = viewer ? 1 : 0;
    f["isControl"] = 1;
    f["quality"] = 2;
    // The names mirror each other: what one side sends as myName, the other sends as peerName.
    f["myName"] = viewer ? "viewer" : "server";
    f["peerName"] = viewer ? "server" : "viewer";
    send(kStartRemote, id, f);
}

int TestPage::stopRemote(const std::string& id) {
    return call(kStopRemote, id);
}

int TestPage::disConnect(const std::string& id) {
    return call(kDisConnect, id);
}

int TestPage::setParam(const std::string& id, int flag, const std::string& value) {
    Json::Value f;
    f["paramFlag"] = flag;
    f["paramValue"] = value;
    return call(kSetParam, id, f);
}

int TestPage::startFileTransfer(const std::string& id, bool viewer) {
    Json::Value f;
    f["isViewer"] = viewer ? 1 : 0;
    return call(kStartFileTransfer, id, f);
}

int TestPage::recordEvent(const std::string& id, int eventType) {
    Json::Value f;
    f["recordEvent"] = eventType;
    f["recordFps"] = 10;
    f["recordQuality"] = 1;
    f["recordShowTime"] = 0;
    f["recordType"] = 1;
    return call(kRecordEvent, id, f);
}

int TestPage::initDirectInfo(const std::string& id, bool ssl) {
    Json::Value f;
    f["isSSL"] = ssl ? 1 : 0;
    return call(kInitDirectInfo, id, f);
}

int TestPage::getRemoteState(const std::string& id) {
    // The result is the reply's retValue; its param stays readable through events().
    return call(kGetRemoteState, id);
}
