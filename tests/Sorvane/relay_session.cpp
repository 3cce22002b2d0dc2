#include "relay_session.h"

#include "common_cmd.h"
#include "local_direct_mgr.h"
#include "local_relay_mgr.h"
#include "loghelper.h"
#include "partner_text.h"
#include "util.h"

#include <gtest/gtest.h>

#include <algorithm>

using testkit::waitFor;

std::string commonCmdText(int controllerId, int dstport) {
    std::string text = std::to_string(controllerId) + "_" + std::to_string(dstport) + "_" +
                       std::to_string(controllerId + dstport) + "_";
    text.append(common_cmd::kLength - text.size(), 'x');
    return text;
}

void useTestHome(const std::string& home, const std::string& logFolder, const std::wstring& logName) {
    ::setenv("HOME", home.c_str(), 1);
    loghelper::initLog(util::utf8ToWide(logFolder + "/"), logName, loghelper::Debug);
}

std::shared_ptr<ftp_server> startRouteServices(CRemoteContainer& registry) {
    local_direct_mgr& direct = local_direct_mgr::getInstance();
    direct.setIoService(&registry.getNetService());
    direct.setListenAddress("127.0.0.1");
    direct.setAcceptDirect(true);
    direct.InitCertInfo(false, L"", "");
    direct.startListen();
    std::shared_ptr<ftp_server> ftp = ftp_server::getInstance(registry.getNetPool());
    ftp->start();
    local_relay_mgr::getInstance().start(registry.getNetService());
    return ftp;
}

RelaySession::RelaySession(RelayProcess& relayProcess, CRemoteContainer& sessions, std::deque<NoticeLog>& notices)
    : relay(relayProcess), registry(sessions), m_notices(notices) {}

RemoteControllerPtr RelaySession::open(const std::string& id, bool driver) {
    auto c = registry.getController(util::utf8ToWide(id), true);
    m_notices.emplace_back();
    NoticeLog* log = &m_notices.back();
    CRemoteController* raw = c.get();
    const int port = relay.plainPort();
    runOnLoop(*c, [raw, driver, port, log] {
        raw->InitRemoteInfo(driver, "127.0.0.1", port, &NoticeLog::Notice, log);
    });
    logs[raw] = log;
    return c;
}

void RelaySession::connect(CRemoteController& c) {
    runOnLoop(c, [&c] { c.StartRemoteRequest(); });
}

void RelaySession::openSession(const std::string& name, const std::string& settings,
                               const std::function<void()>& beforeConnect) {
    key = name + "-a";
    relay.setReply(key, settings);
    relay.setReply(name + "-b", settings);
    Json::Value alias;
    alias["op"] = "alias";
    alias["key"] = name + "-b";
    alias["to"] = key;
    relay.request(alias);
    a = open(key, true);
    b = open(name + "-b", false);
    if (beforeConnect) beforeConnect();
    connect(*a);
    connect(*b);
    for (auto* c : {a.get(), b.get()}) {
        ASSERT_TRUE(waitFor([c] {
            const int date = onLoop(*c, [c] { return c->partnerPorts().partnerVersionDate; });
            return date == static_cast<int>(kAgentVersionDate);
        })) << "no version date from the partner";
    }
}

std::vector<RelaySession::Frame> RelaySession::frames(const std::string& from, std::initializer_list<int> cmds) {
    std::vector<Frame> out;
    for (Frame& f : relay.frames(key, from))
        if (std::find(cmds.begin(), cmds.end(), f.cmd) != cmds.end()) out.push_back(std::move(f));
    return out;
}

bool RelaySession::waitFrame(const std::string& from, int cmd, std::size_t count, std::chrono::milliseconds timeout) {
    return waitFor([&] { return frames(from, {cmd}).size() >= count; }, timeout);
}

int RelaySession::routeKind(CRemoteController& c) {
    return onLoop(c, [&c] { return c.routeState().eCurrConnState; });
}

LocalRelayPairPtr RelaySession::pairOf(CRemoteController& c, int id) {
    return onLoop(c, [&c, id] { return c.findPair(static_cast<unsigned>(id)); });
}

Json::Value RelaySession::dataLegs(const std::string& relayKey) {
    Json::Value req;
    req["op"] = "data_legs";
    req["key"] = relayKey;
    return relay.request(req)["legs"];
}

bool RelaySession::waitDataLegs(const std::string& relayKey, int count, bool joined) {
    Json::Value req;
    req["op"] = "wait_data_legs";
    req["key"] = relayKey;
    req["count"] = count;
    req["joined"] = joined;
    req["timeout"] = 20;
    return relay.request(req)["ok"].asBool();
}

std::string RelaySession::relayKeyOf(const std::string& text) {
    partner_text::RelayText read;
    EXPECT_TRUE(partner_text::readRelayText(text, read)) << text;
    return read.key;
}
