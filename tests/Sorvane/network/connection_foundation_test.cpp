// The reporting base and the socket base of the connections.

#include "CommunicateBase.h"
#include "base_connection.h"
#include "report_recorder.h"
#include "tls_client_context.h"
#include "util.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(CommunicateBaseTest, IdentifierIsKeptWideAndAsUtf8) {
    CommunicateBase base;
    EXPECT_EQ("800000000", base.m_strServiceId);
    EXPECT_TRUE(base.m_Identifier.empty());
    base.setIdentifier(L"s\u00e9ance-\u4e2d");
    EXPECT_EQ(L"s\u00e9ance-\u4e2d", base.m_wstrIdentifier);
    // The literal is split because a hex escape takes in as many hex digits as follow: without the
    // break, the "a" of "ance" would become part of \xa9.
    EXPECT_EQ("s\xc3\xa9" "ance-\xe4\xb8\xad", base.m_Identifier);
}

TEST(CommunicateBaseTest, ReportsReachTheControllerInOrderWithTheirKind) {
    ReportRecorder reports;
    CommunicateBase base;
    base.setIdentifier(L"session-1");
    {
        // The string is overwritten and destroyed before any report is read below, so the check of
        // "a=1&b=2" passes only if the report holds its own copy.
        std::string text = "a=1&b=2";
        EXPECT_TRUE(base.notifyWrapperMessage(8037, 0, text));
        text.assign("gone");  // the caller's text may change at once
    }
    EXPECT_TRUE(base.notifyCmdNetEvent(1001, 0, ""));
    EXPECT_TRUE(base.notifyDataNetEvent(true, 2002, 7, "1"));
    // The largest 32-bit value shows that lParam arrives without being cut or sign-extended.
    EXPECT_TRUE(base.notifyDataNetEvent(false, 2003, 0xFFFFFFFFul, ""));

    struct Expected {
        ControllerReport::Kind kind;
        bool isFromLocal;
        unsigned code;
        unsigned long lParam;
        const char* text;
    };
    const Expected expected[] = {
        {ControllerReport::WrapperMessage, false, 8037, 0, "a=1&b=2"},
        {ControllerReport::CmdNetEvent, false, 1001, 0, ""},
        {ControllerReport::DataNetEvent, true, 2002, 7, "1"},
        {ControllerReport::DataNetEvent, false, 2003, 0xFFFFFFFFul, ""},
    };
    // The recorder is read in sending order under one identifier, so a lost, repeated or swapped
    // report shows up as a mismatch in some field.
    for (const Expected& e : expected) {
        ControllerReport r = reports.next(L"session-1", 1000);
        EXPECT_EQ(e.kind, r.kind);
        EXPECT_EQ(e.isFromLocal, r.isFromLocal);
        EXPECT_EQ(e.code, r.code);
        EXPECT_EQ(e.lParam, r.lParam);
        EXPECT_EQ(e.text, r.text);
    }
}

TEST(CommunicateBaseTest, ReportForReleasedControllerIsDropped) {
    // The recorder is told which identifiers count as released. The sender learns of the drop from
    // the false result, and the quiet check confirms that nothing was queued either.
    ReportRecorder reports({L"released"});
    CommunicateBase base;
    base.setIdentifier(L"released");
    EXPECT_FALSE(base.notifyWrapperMessage(8038, 0, "x"));
    EXPECT_FALSE(base.notifyCmdNetEvent(1005, 0, ""));
    EXPECT_FALSE(base.notifyDataNetEvent(true, 2001, 0, ""));
    EXPECT_TRUE(reports.quietFor(L"released", 50));
}

// No recorder exists here, so there is nothing to receive the report; the call has to return false
// instead of failing.
TEST(CommunicateBaseTest, WithoutAnyControllerNothingIsDelivered) {
    CommunicateBase base;
    base.setIdentifier(L"nobody");
    EXPECT_FALSE(base.notifyCmdNetEvent(1001, 0, ""));
}

TEST(BaseConnectionTest, PlainConnectionUsesOnlyThePlainSocket) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, which local_endpoint() then returns. The io_context
    // is never run: the blocking connect below completes through the listen queue, without an
    // accept.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    base_connection conn(io, nullptr);
    EXPECT_FALSE(conn.m_isSSL);
    EXPECT_EQ(nullptr, conn.m_sslStream);
    ASSERT_NE(nullptr, conn.m_socket);
    // A new connection starts with status 1 although its socket is not open yet, so the status
    // alone does not tell whether there is a socket to use.
    EXPECT_EQ(1, conn.connStatus);
    EXPECT_FALSE(conn.m_isClosed);
    EXPECT_FALSE(conn.isOpen());
    conn.m_socket->connect(acceptor.local_endpoint());
    EXPECT_TRUE(conn.isOpen());
    conn.closeSocket();
    EXPECT_FALSE(conn.isOpen());
    conn.closeSocket();  // a second close is harmless
}

TEST(BaseConnectionTest, TlsConnectionUsesOnlyTheStream) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto context = makeClientTlsContext("");
    base_connection conn(io, context.get());
    EXPECT_TRUE(conn.m_isSSL);
    EXPECT_EQ(nullptr, conn.m_socket);
    ASSERT_NE(nullptr, conn.m_sslStream);
    EXPECT_FALSE(conn.isOpen());
    // This connects TCP alone and no handshake follows. isOpen() thus tells that the socket is
    // open, not that TLS is ready for data.
    conn.m_sslStream->lowest_layer().connect(acceptor.local_endpoint());
    EXPECT_TRUE(conn.isOpen());
    conn.closeSocket();
    EXPECT_FALSE(conn.isOpen());
}

}  // namespace
