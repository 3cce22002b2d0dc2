// Reading requests and writing replies: jsoncpp's conversion rules, the
// written form, and unreadable input that must give false, never a throw.
#include "sorvanesvr/RemoteCallback.h"
#include "sorvanesvr/RemoteInvoke.h"

#include <gtest/gtest.h>

#include <string>

// Each row gives a request text, whether it must be readable, and two members to compare, one
// number and one string. For a refused row only the result is checked, so its last two columns
// carry no meaning. The text null is accepted like an object without members, whereas an array or
// a plain string is refused.
TEST(RemoteInvokeTest, ConvertsMembersByJsoncppRules) {
    struct Case {
        const char* text;
        bool ok;
        int cmdType;
        const char* serverAddr;
    } cases[] = {
        {R"({"cmdType":8,"serverAddr":"relay.example"})", true, 8, "relay.example"},
        {R"({"cmdType":8.9})", true, 8, ""},          // reals cut toward zero
        {R"({"cmdType":-8.9})", true, -8, ""},
        {R"({"cmdType":true})", true, 1, ""},
        {R"({"cmdType":null,"serverAddr":null})", true, 0, ""},
        {R"({"serverAddr":9000})", true, 0, "9000"},  // integers read as their decimal text
        {R"({"serverAddr":false})", true, 0, "false"},
        {R"({"CMDTYPE":8})", true, 0, ""},             // keys compare exactly
        {R"({"cmdType":"8"})", false, 0, ""},
        {R"({"cmdType":[8]})", false, 0, ""},
        {R"({"cmdType":{}})", false, 0, ""},
        {R"({"cmdType":2147483648})", false, 0, ""},  // out of the int range
        {R"({"cmdType":1e300})", false, 0, ""},
        {R"({"serverAddr":{"a":1}})", false, 0, ""},
        {R"([1,2])", false, 0, ""},
        {R"("text")", false, 0, ""},
        {"null", true, 0, ""},
        {"not json", false, 0, ""},
        {"", false, 0, ""},
        {"{\"cmdType\":4 /* a comment */}", true, 4, ""},
    };
    for (const auto& c : cases) {
        // A new object for each row, so that a missing key shows the default 0 or empty text and
        // not the value of the row before.
        RemoteInvoke r;
        EXPECT_EQ(r.DeSerialize(c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(r.cmdType, c.cmdType) << c.text;
            EXPECT_EQ(r.serverAddr, c.serverAddr) << c.text;
        }
    }
}

TEST(RemoteInvokeTest, ReadsEveryMemberByItsKey) {
    RemoteInvoke r;
    // The key "unknown" holds an array, which would be refused as the value of a known member.
    // Here it must be passed over without harm.
    ASSERT_TRUE(r.DeSerialize(
        R"({"cmdType":4095,"authKey":"k","identifier":"id","asDriver":1,"serverAddr":"s","serverPort":2,
            "proxyType":3,"proxyServer":"ps","proxyPort":4,"proxyUser":"pu","proxyPwd":"pp","proxyDomain":"pd",
            "isViewer":5,"isControl":6,"quality":7,"myName":"me","peerName":"you","paramFlag":8,"paramValue":"pv",
            "isSSL":9,"pempwd":"pw","recordEvent":10,"recordFps":11,"recordQuality":12,"recordShowTime":13,
            "recordType":14,"controlName":"cn","unknown":[1]})"));
    EXPECT_EQ(r.cmdType, 4095);
    // Each string differs from the others, so a member that is lost or filled from another key
    // changes the joined text.
    EXPECT_EQ(r.authKey + r.identifier + r.serverAddr + r.proxyServer + r.proxyUser + r.proxyPwd + r.proxyDomain +
                  r.myName + r.peerName + r.paramValue + r.pempwd + r.controlName,
              "kidspspupppdmeyoupvpwcn");
    // A number that is not read stays 0 and lowers the sum, which is 105 when all fourteen arrive.
    EXPECT_EQ(r.asDriver + r.serverPort + r.proxyType + r.proxyPort + r.isViewer + r.isControl + r.quality +
                  r.paramFlag + r.isSSL + r.recordEvent + r.recordFps + r.recordQuality + r.recordShowTime +
                  r.recordType,
              1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11 + 12 + 13 + 14);
}

TEST(RemoteInvokeTest, DeepNestingIsRefusedNotThrown) {
    // The 5000 nested arrays exceed jsoncpp's default depth limit of 1000, where its reader
    // throws. DeSerialize has to turn that exception into false.
    std::string deep = "{\"cmdType\":1,\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    RemoteInvoke r;
    EXPECT_FALSE(r.DeSerialize(deep.c_str()));
    EXPECT_FALSE(r.DeSerialize(static_cast<const char*>(nullptr)));
}

TEST(RemoteCallbackTest, WrittenFormIsCompactSortedAndEndsWithLineFeed) {
    RemoteCallback reply;
    reply.callType = 8;
    reply.identifer = "abc";
    // The members left alone show their defaults: an empty param, retValue 0 and type 1.
    EXPECT_EQ(JsonObjectToString(reply), "{\"callType\":8,\"identifer\":\"abc\",\"param\":\"\",\"retValue\":0,\"type\":1}\n");

    RemoteCallback notice;
    notice.type = 2;
    notice.callType = 12;
    notice.retValue = -1;
    notice.param = "a \"quoted\"\ttext\n";
    notice.identifer = "\xc3\xa9t\xc3\xa9";
    const std::string written = JsonObjectToString(notice);
    EXPECT_EQ(written,
              "{\"callType\":12,\"identifer\":\"\\u00e9t\\u00e9\",\"param\":\"a \\\"quoted\\\"\\ttext\\n\","
              "\"retValue\":-1,\"type\":2}\n");
    // What was written reads back to the same members.
    RemoteCallback back;
    ASSERT_TRUE(back.DeSerialize(written.c_str()));
    EXPECT_EQ(back.param, notice.param);
    EXPECT_EQ(back.identifer, notice.identifer);
    EXPECT_EQ(back.type, 2);
}
