#pragma once
// A network loop, the test relay and a report recorder, with helpers to
// open command connections against the relay.

#include "IOServicePool.h"
#include "local_cmd_connection.h"
#include "relay_process.h"
#include "report_recorder.h"
#include "tls_client_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

const unsigned kHandshakeDone = 1001;
const unsigned kConnectFailed = 1002;
const unsigned kIdleTimeout = 1004;
const unsigned kClosed = 1005;
const unsigned kPublicIp = 8037;

std::string certPath(const std::string& name);
std::vector<std::string> tlsArgs(const std::string& certName = "server");
// "server.pem" as the direct listener takes it: the test server's chain and
// its key encrypted with `password`, in one file in `dir`. Returns its path,
// or "" when openssl failed.
std::string writeServerPem(const std::string& dir, const std::string& password);

class CmdConnectionFixture : public ::testing::Test {
protected:
    CmdConnectionFixture();
    void TearDown() override;

    // Starts the relay (if not yet) with the server certificate of that name.
    RelayProcess& relay(const std::string& certName = "server");

    CmdConnectionPtr makeConnection(const std::wstring& id, bool tls, bool driver, int port = -1,
                                    boost::asio::ssl::context* context = nullptr);
    // The partner agent of `a`'s session: the same key on the wire, but its
    // reports are recorded under `reportName`, as the two controllers of a
    // session live in two processes.
    CmdConnectionPtr makePartner(const CmdConnectionPtr& a, const std::wstring& reportName);
    // Connects and expects 8037 then 1001; returns the 8037 text.
    std::string connectOk(const CmdConnectionPtr& conn);
    ControllerReport next(const CmdConnectionPtr& conn, int timeoutMs = 5000);
    // Runs a call on the network loop and waits for it.
    void onLoop(const std::function<void()>& call);

    IOServicePool m_pool;
    std::shared_ptr<boost::asio::ssl::context> m_context;
    ReportRecorder m_reports;
    std::unique_ptr<RelayProcess> m_relay;
    std::vector<CmdConnectionPtr> m_connections;
};

std::string keyOf(const std::wstring& id);
