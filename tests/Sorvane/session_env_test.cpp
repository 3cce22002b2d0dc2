// A session controller on an environment of the test's own, with no
// registry: what it reaches is the environment's, not the process's.
#include "session_support.h"

#include "RegistryCore.h"
#include "SessionEnv.h"
#include "cmd_net_event.h"
#include "ftpfile/ftp_server.h"
#include "held_port.h"
#include "report_recorder.h"
#include "tls_client_context.h"
#include "wrapper_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using testkit::waitFor;

namespace {

// A controller, its environment's core and an FTP server of its own; the
// process's other managers. The server starts only once, so each case has one.
struct EnvSession {
    explicit EnvSession(ControllerReportSink reports = nullptr)
        : core(std::make_shared<RegistryCore>(makeClientTlsContext(""))) {
        ftp = ftp_server::create(core->getNetPool());
        SessionEnv::Managers managers = SessionEnv::processManagers(core);
        managers.ftp = [server = ftp] { return server; };
        auto env = std::make_shared<const SessionEnv>(
            core, [](const std::wstring&, const CRemoteController*) { return true; }, std::move(reports), managers);
        controller = std::make_shared<CRemoteController>(env, L"envsession", 1, nullptr, nullptr);
    }
    ~EnvSession() {
        ftp->stop();
        controller->stopAndJoin();
        core->stopNetService(std::chrono::seconds(3));
        controller->releaseDataLegs();
        controller->close();
    }

    std::shared_ptr<RegistryCore> core;
    std::shared_ptr<ftp_server> ftp;
    RemoteControllerPtr controller;
};

struct FtpCase {
    const char* name;
    const char* settings;  // the relay server's, message 8037
    const wchar_t* pageForbids;
    bool started;
};

TEST(SessionEnv, RelaySettingsStartTheEnvironmentsFtpServerOnlyWhenFileTransferIsAllowed) {
    const FtpCase cases[] = {
        {"allowed", "c=1&d=1&g=1", L"0", true},
        {"relay-forbids", "c=1&d=1&g=0", L"0", false},
        {"page-forbids", "c=1&d=1&g=1", L"1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvSession s;
        CRemoteController& session = *s.controller;
        runOnLoop(session, [&] {
            session.SetParam(eParamForbidFileTransfer, c.pageForbids);
            session.OnWrapperMessage(UM_NOTICE_PUBLICIP, 0, c.settings);
        });
        EXPECT_EQ(s.ftp->m_port != 0, c.started);
    }
}

// The reports of the network objects a controller makes go to its
// environment's sink, not to the process-wide delivery.
TEST(SessionEnv, TheCommandConnectionReportsToTheEnvironmentsSink) {
    ReportRecorder processWide;
    std::mutex mutex;
    std::vector<std::pair<std::wstring, unsigned>> seen;
    EnvSession s([&](const std::wstring& identifier, const ControllerReport& report) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(identifier, report.code);
        return true;
    });
    testkit::HeldPort refused(false);  // bound, not listening: the connect is refused
    CRemoteController& session = *s.controller;
    runOnLoop(session, [&] {
        session.InitRemoteInfo(true, "127.0.0.1", refused.port, &NoticeLog::Notice, nullptr);
        session.StartRemoteRequest();
    });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !seen.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(seen.front().first, L"envsession");
        EXPECT_EQ(seen.front().second, static_cast<unsigned>(eCmdNetConnectFailed));
    }
    EXPECT_TRUE(processWide.quietFor(L"envsession", 200));
}

}  // namespace
