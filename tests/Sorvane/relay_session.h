#pragma once
// Two controllers of one session joined through the test relay: a driver and
// a follower whose command channels are up, the frames each side sent as the
// relay saw them, and the data legs at the relay's data service. Shared by
// the route tests and the partner-script tests.

#include "session_support.h"

#include "ftp_server.h"
#include "local_relay_pair.h"
#include "relay_process.h"

#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

// Runs fn on the controller's loop and returns its result.
template <typename F>
auto onLoop(CRemoteController& c, F fn) -> decltype(fn()) {
    decltype(fn()) result{};
    runOnLoop(c, [&] { result = fn(); });
    return result;
}

// The 20 bytes a file-transfer program sends first for this session and port.
std::string commonCmdText(int controllerId, int dstport);

// A test program's HOME (the FTP server's root) and its log, level Debug;
// set up before the registry, which logs until it has gone.
void useTestHome(const std::string& home, const std::string& logFolder, const std::wstring& logName);
// The process-wide services of the routes on the registry's network loop:
// the direct listener (plain, on 127.0.0.1), the FTP server and the
// file-transfer listener. Returns the FTP server.
std::shared_ptr<ftp_server> startRouteServices(CRemoteContainer& registry);

class RelaySession {
public:
    using Frame = RelayProcess::Frame;

    // notices: where the controllers' notice logs live (they outlive a test).
    RelaySession(RelayProcess& relay, CRemoteContainer& registry, std::deque<NoticeLog>& notices);

    RemoteControllerPtr open(const std::string& id, bool driver);
    // Connects the command channel alone (no role).
    static void connect(CRemoteController& c);
    // A driving (a) and a following (b) controller of one session; both
    // connected and each has heard the other's version date. beforeConnect
    // runs once both are made.
    void openSession(const std::string& name, const std::string& settings,
                     const std::function<void()>& beforeConnect = {});

    // What the driver ("c") or the follower ("d") sent.
    std::vector<Frame> frames(const std::string& from, std::initializer_list<int> cmds);
    bool waitFrame(const std::string& from, int cmd, std::size_t count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    static int routeKind(CRemoteController& c);
    static LocalRelayPairPtr pairOf(CRemoteController& c, int id);
    // The relay's view of the data legs that presented the key.
    Json::Value dataLegs(const std::string& relayKey);
    bool waitDataLegs(const std::string& relayKey, int count, bool joined);
    // The relay key that a 7998 text carries, in either form.
    static std::string relayKeyOf(const std::string& text);

    RelayProcess& relay;
    CRemoteContainer& registry;
    std::string key;  // the relay's session key
    RemoteControllerPtr a, b;
    std::map<CRemoteController*, NoticeLog*> logs;

private:
    std::deque<NoticeLog>& m_notices;
};
