// The relay server's settings message as its reader keeps it: each message
// replaces every setting, so nothing of an earlier message outlives it.
#include "RelaySettings.h"

#include <gtest/gtest.h>

namespace {

TEST(RelaySettings, AMessageReplacesEverySettingOfTheOneBefore) {
    RelaySettings s;
    s.read("a=198.51.100.2&b=198.51.100.1&mylocalip=192.0.2.4&c=1&d=1&e=1&f=1&g=1&h=1&i=3&j=700&k=1&m=Remote: "
           "&l=127.0.0.1|80|");
    EXPECT_EQ(s.partnerpublicip, "198.51.100.2");
    EXPECT_EQ(s.mypublicip, "198.51.100.1");
    EXPECT_EQ(s.mylocalip, "192.0.2.4");
    EXPECT_TRUE(s.forbiddirect && s.forbidupnp && s.forcetransferssl && s.directsslwithset && s.enablereconnect);
    EXPECT_EQ(s.enablefiletransfer, 1);
    EXPECT_EQ(s.reconnecttimes, 3);
    EXPECT_EQ(s.reconnectinterval, 700);
    EXPECT_TRUE(s.forbidrecord.load());
    EXPECT_EQ(s.m_strTitlePrefix, L"Remote: ");
    EXPECT_EQ(s.m_strAuthList, "127.0.0.1|80|");

    s.read("i=-5&b=not-an-address");
    EXPECT_EQ(s.partnerpublicip, "");
    EXPECT_EQ(s.mypublicip, "");
    EXPECT_EQ(s.mylocalip, "");
    EXPECT_FALSE(s.forbiddirect || s.forbidupnp || s.forcetransferssl || s.directsslwithset || s.enablereconnect);
    EXPECT_EQ(s.enablefiletransfer, 0);
    EXPECT_EQ(s.reconnecttimes, 0);
    EXPECT_EQ(s.reconnectinterval, 0);
    EXPECT_FALSE(s.forbidrecord.load());
    EXPECT_EQ(s.m_strTitlePrefix, L"");
    EXPECT_EQ(s.m_strAuthList, "");
    EXPECT_EQ(s.relaymode, 1);
}

}  // namespace
