#pragma once
// Runs the test relay server (relay/test_relay.py) as a child process and
// talks to it over its standard input and output, one JSON object per line.

#include "json_line_child.h"

#include <json/json.h>

#include <string>
#include <vector>

class RelayProcess {
public:
    // Extra arguments go to the relay, e.g. {"--tls-cert", pem, "--tls-key", key}.
    // launcher: words before the relay's own command line (e.g. "ip netns exec NS").
    explicit RelayProcess(const std::vector<std::string>& args = {}, const std::vector<std::string>& launcher = {});
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    int plainPort() const { return m_plainPort; }
    int tlsPort() const { return m_tlsPort; }
    // The data service.
    int dataPort() const { return m_dataPort; }
    int dataTlsPort() const { return m_dataTlsPort; }
    pid_t pid() const { return m_child.pid(); }

    // Sends one request and returns the relay's answer; {"ok": false} when the
    // relay does not answer in time.
    Json::Value request(const Json::Value& req);

    // Convenience requests.
    // addresses: each answer waits for the other side and names both sides'
    // addresses as the relay sees them ("b" this side's, "a" the partner's).
    void setReply(const std::string& key, const std::string& text, const std::string& mode = "full",
                  bool addresses = false);
    bool frame(const std::string& key, const std::string& to, int cmd, unsigned lParam, const std::string& data,
               int lengthOverride = -1);
    bool waitFrames(const std::string& key, int count, double timeoutSeconds = 10);
    bool waitMembers(const std::string& key, int count, double timeoutSeconds = 10);
    // Closes the connections of a session's members: "c", "d" or "all".
    bool drop(const std::string& key, const std::string& who);
    Json::Value transcript(const std::string& key);

    // One command frame of a session's transcript, decoded.
    struct Frame {
        int cmd;
        unsigned lparam;
        std::string data;
        std::string from{};  // "c" the driving side, "d" the other
    };
    // The frames the relay saw in a session, in order; with from, only that
    // side's.
    std::vector<Frame> frames(const std::string& key, const std::string& from = "");

    static std::string toHex(const std::string& data);
    static std::string fromHex(const std::string& hex);

private:
    bool waitCount(const char* op, const std::string& key, int count, double timeoutSeconds);

    testkit::JsonLineChild m_child;
    int m_plainPort = 0;
    int m_tlsPort = 0;
    int m_dataPort = 0;
    int m_dataTlsPort = 0;
};
