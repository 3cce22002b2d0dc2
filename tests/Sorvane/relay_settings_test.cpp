// The relay server's settings message as its reader keeps it: each message
// replaces every setting, so nothing of an earlier message outlives it.
#include "RelaySettings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RelaySettings, AMessageReplacesEverySettingOfTheOneBefore) {
    struct Case {
        const char* text;
        std::string partnerpublicip, mypublicip, mylocalip;
        bool flags;  // c, d, e, f and h: the routes forbidden, TLS forced and set, reconnection
        int enablefiletransfer, reconnecttimes, reconnectinterval;
        bool forbidrecord;
        std::wstring titlePrefix;
        std::string authList;
    };
    // Read in turn by one reader: the second message names almost nothing.
    const Case cases[] = {
        {"a=198.51.100.2&b=198.51.100.1&mylocalip=192.0.2.4&c=1&d=1&e=1&f=1&g=1&h=1&i=3&j=700&k=1&m=Remote: "
         "&l=127.0.0.1|80|",
         "198.51.100.2", "198.51.100.1", "192.0.2.4", true, 1, 3, 700, true, L"Remote: ", "127.0.0.1|80|"},
        {"i=-5&b=not-an-address", "", "", "", false, 0, 0, 0, false, L"", ""},
    };
    RelaySettings s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        s.read(c.text);
        EXPECT_EQ(s.partnerpublicip, c.partnerpublicip);
        EXPECT_EQ(s.mypublicip, c.mypublicip);
        EXPECT_EQ(s.mylocalip, c.mylocalip);
        for (bool flag : {s.forbiddirect, s.forbidupnp, s.forcetransferssl, s.directsslwithset, s.enablereconnect}) {
            EXPECT_EQ(flag, c.flags);
        }
        EXPECT_EQ(s.enablefiletransfer, c.enablefiletransfer);
        EXPECT_EQ(s.reconnecttimes, c.reconnecttimes);
        EXPECT_EQ(s.reconnectinterval, c.reconnectinterval);
        EXPECT_EQ(s.forbidrecord.load(), c.forbidrecord);
        EXPECT_EQ(s.m_strTitlePrefix, c.titlePrefix);
        EXPECT_EQ(s.m_strAuthList, c.authList);
        EXPECT_EQ(s.relaymode, 1);
    }
}

}  // namespace
