/*
 * Runs command connections over loopback against a relay process and lets a test read what they
 * report. The constructor starts the network loop, while the relay starts on first use.
 * makeConnection() builds and registers a connection without starting it; connectOk() starts it
 * and takes its first two reports from the recorder. TearDown() closes the registered connections
 * while the loop still runs, then joins the loop and drops them.
 */
#include "cmd_connection_fixture.h"

#include "util.h"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

std::string certPath(const std::string& name) { return std::string(KR_TEST_CERT_DIR) + "/" + name; }

std::string writeServerPem(const std::string& dir, const std::string& password) {
    const std::string path = dir + "/server.pem";
    const std::string passFile = dir + "/pem-password";
    // The temporary stream is flushed and closed at the end of this statement, so openssl finds
    // the whole password in the file.
    std::ofstream(passFile) << password << "\n";
    const std::string command = "cat '" + certPath("server.pem") + "' > '" + path + "' && openssl pkey -in '" +
                                certPath("server.key") + "' -aes256 -passout 'file:" + passFile + "' >> '" + path +
                                "' 2>/dev/null";
    const int status = std::system(command.c_str());
    // Removed before the status is looked at, so the plain password does not stay behind when
    // openssl fails.
    std::remove(passFile.c_str());
    return status == 0 ? path : std::string();
}

std::vector<std::string> tlsArgs(const std::string& certName) {
    return {"--tls-cert", certPath(certName + ".pem"), "--tls-key", certPath(certName + ".key")};
}

std::string keyOf(const std::wstring& id) { return util::wideToUtf8(id); }

CmdConnectionFixture::CmdConnectionFixture() : m_pool(1), m_context(makeClientTlsContext(certPath("ca.pem"))) {
    m_pool.start();
}

void CmdConnectionFixture::TearDown() {
    for (auto& conn : m_connections) {
        conn->close();
    }
    // Let the closes and their cancelled completions run before the loop stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_pool.stopAndJoin();
    m_connections.clear();
}

// The certificate name counts on the first call alone; later calls return the running relay
// whatever name they pass.
RelayProcess& CmdConnectionFixture::relay(const std::string& certName) {
    if (!m_relay) {
        m_relay.reset(new RelayProcess(tlsArgs(certName)));
    }
    return *m_relay;
}

// A negative port selects the relay's own port and starts the relay with the default certificate
// if none runs yet. A test that wants another certificate therefore calls relay(name) first.
CmdConnectionPtr CmdConnectionFixture::makeConnection(const std::wstring& id, bool tls, bool driver, int port,
                                                      boost::asio::ssl::context* context) {
    if (tls && context == nullptr) {
        context = m_context.get();
    }
    auto conn = std::make_shared<local_cmd_connection>(m_pool.getIoService(), tls ? context : nullptr);
    conn->setIdentifier(id);
    conn->m_strTag = "cmdtest";
    if (port < 0) {
        port = tls ? relay().tlsPort() : relay().plainPort();
    }
    conn->set_peer("127.0.0.1", port);
    conn->set_conn_type(driver ? 1 : 0);
    m_connections.push_back(conn);
    return conn;
}

CmdConnectionPtr CmdConnectionFixture::makePartner(const CmdConnectionPtr& a, const std::wstring& reportName) {
    auto b = makeConnection(reportName, a->m_isSSL, false);
    // Replaces the UTF-8 key alone. next() looks reports up by the wide identifier, which stays
    // reportName, so the two sides' reports do not mix.
    b->m_Identifier = a->m_Identifier;  // not started yet: no loop work touches it
    return b;
}

ControllerReport CmdConnectionFixture::next(const CmdConnectionPtr& conn, int timeoutMs) {
    return m_reports.next(conn->m_wstrIdentifier, timeoutMs);
}

std::string CmdConnectionFixture::connectOk(const CmdConnectionPtr& conn) {
    conn->startConnect();
    ControllerReport info = next(conn);
    EXPECT_EQ(ControllerReport::WrapperMessage, info.kind);
    EXPECT_EQ(kPublicIp, info.code);
    ControllerReport done = next(conn);
    EXPECT_EQ(ControllerReport::CmdNetEvent, done.kind);
    EXPECT_EQ(kHandshakeDone, done.code);
    return info.text;
}

// Must not be called from the loop itself, which would then wait for work it cannot reach. The
// wait also keeps the references captured by the posted call alive.
void CmdConnectionFixture::onLoop(const std::function<void()>& call) {
    std::promise<void> done;
    boost::asio::post(m_pool.getIoService(), [&] {
        call();
        done.set_value();
    });
    done.get_future().wait();
}
