#include "CRemoteUtils.h"
#include "remote_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {

TEST(ParseParams, Table) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        std::string text;
        Map expected;
    };
    const Case cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"a=", {{"a", ""}}},
        {"=5", {{"", "5"}}},
        {"k=v=w", {{"k", "v=w"}}},
        {"novalue&x=1", {{"x", "1"}}},
        {"", {}},
        {"s=%41+b", {{"s", "%41+b"}}},  // nothing decoded
    };
    for (const auto& c : cases) {
        Map out;
        CRemoteUtils::ParseParams(c.text, out);
        EXPECT_EQ(out, c.expected) << c.text;
    }
    Map kept{{"old", "1"}, {"a", "0"}};
    CRemoteUtils::ParseParams("a=9", kept);
    EXPECT_EQ(kept, (Map{{"old", "1"}, {"a", "9"}}));
    EXPECT_EQ(CRemoteUtils::GetRemoteCore(), 3);
}

class ConfigFile : public ::testing::Test {
protected:
    std::string write(const std::string& text) {
        char tmpl[] = "/tmp/serversetXXXXXX";
        int fd = mkstemp(tmpl);
        ::write(fd, text.data(), text.size());
        close(fd);
        m_files.push_back(tmpl);
        return tmpl;
    }
    void TearDown() override {
        for (auto& f : m_files) unlink(f.c_str());
    }
    std::vector<std::string> m_files;
};

TEST_F(ConfigFile, ReadsSectionSetWithDefaults) {
    struct Case {
        std::string text;
        bool ok;
        std::wstring version, port, server;
    };
    const Case cases[] = {
        {"[set]\nversion=2.1\nserverport=18600,18601\nservername=srv\n", true, L"2.1", L"18600,18601", L"srv"},
        {"[set]\nversion=\n", true, L"", L"", L"varnekremoteserver"},
        {"; comment\n[other]\nx=1\n[set]\n  serverport = 1 , 2  \n", true, L"1.0.0.2", L"1 , 2",
         L"varnekremoteserver"},
        {"[other]\nversion=9\n", false, L"", L"", L""},
        {"[set]\nversion=1\nversion=2\n", false, L"", L"", L""},  // duplicate keys are refused
        {"[set\nbroken", false, L"", L"", L""},
    };
    for (const auto& c : cases) {
        remote_config cfg;
        EXPECT_EQ(cfg.load(write(c.text)), c.ok) << c.text;
        EXPECT_EQ(cfg.getVersion(), c.version) << c.text;
        EXPECT_EQ(cfg.getServerPort(), c.port) << c.text;
        EXPECT_EQ(cfg.getServerName(), c.server) << c.text;
    }
}

TEST_F(ConfigFile, FailedLoadChangesNothing) {
    remote_config cfg;
    ASSERT_TRUE(cfg.load(write("[set]\nversion=3\nserverport=1,2\nftpUserPassword=pw\n")));
    EXPECT_FALSE(cfg.load(write("[set]\nversion=4\nversion=5\n")));
    EXPECT_FALSE(cfg.load("/nonexistent/serverset.ini"));
    EXPECT_EQ(cfg.getVersion(), L"3");
    EXPECT_EQ(cfg.getServerPort(), L"1,2");
    EXPECT_EQ(cfg.getFtpUserPassword(), "pw");
    EXPECT_EQ(cfg.getFtpAnonymousPassword(), "4058126");
}

TEST_F(ConfigFile, AddedSettingsHaveDefaults) {
    remote_config cfg;
    EXPECT_EQ(cfg.getFtpAnonymousPassword(), "4058126");
    EXPECT_EQ(cfg.getFtpUserPassword(), "BrightKelp");
    EXPECT_EQ(cfg.getCaFile(), "");
    ASSERT_TRUE(cfg.load(write("[set]\ncaFile=/etc/x.pem\nviewername=\xe4\xb8\xad\n")));
    EXPECT_EQ(cfg.getCaFile(), "/etc/x.pem");
    EXPECT_EQ(cfg.getViewerName(), L"\u4e2d");
    EXPECT_EQ(cfg.getTransferName(), L"varnekfiletransfer");
    EXPECT_EQ(&remote_config::getInstance(), &remote_config::getInstance());
}

}  // namespace
