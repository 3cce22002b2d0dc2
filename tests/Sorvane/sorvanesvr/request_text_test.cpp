// Clean-up of request texts, the request test, the password hiding of logged
// commands, and the Origin rule of the control channel.
#include "sorvanesvr/RequestText.h"
#include "sorvanesvr/WebOriginPolicy.h"

#include <gtest/gtest.h>

// Each row gives a received text and the text the clean-up must leave. Percent codes are decoded
// and "+" becomes a space, an object wrapped as a quoted string is unwrapped, and a stray tail
// after the closing brace goes. In "%zz%" the first code turns into the byte 0xff, while the lone
// "%" at the end stays as it is.
TEST(RequestTextTest, NormalizeTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {R"({"a":1})", R"({"a":1})"},
        {"%7B%22a%22%3A%22x+y%22%7D", R"({"a":"x y"})"},
        {R"("{\"a\":\"b\"}")", R"({"a":"b"})"},
        {R"({"a":1}/")", R"({"a":1})"},
        {"%zz%", "\xff" "%"},  // not hex: a byte all the same, no crash
        {"", ""},
    };
    for (auto& c : cases) {
        // The clean-up rewrites its argument in place, so it gets a copy and c.in stays whole for
        // the failure message.
        std::string t = c.in;
        NormalizeRequestText(t);
        EXPECT_EQ(t, c.out) << c.in;
    }
}

TEST(RequestTextTest, AuthRequestNeedsTheExactWord) {
    EXPECT_TRUE(IsAuthRequest(R"({"authKey":""})"));
    // The word is looked for in the text, not among the JSON keys, so a mention inside a value
    // counts too.
    EXPECT_TRUE(IsAuthRequest(R"({"x":"mentions authKey in a value"})"));
    EXPECT_TRUE(IsAuthRequest("webcontrolAuth"));
    EXPECT_TRUE(IsAuthRequest("%61uthKey"));  // after URL-decoding
    // Case matters here, unlike for the password keys in the next test, where "PEMPWD" is hidden
    // as well.
    EXPECT_FALSE(IsAuthRequest(R"({"authkey":""})"));
    EXPECT_FALSE(IsAuthRequest(""));
}

// The rows together fix where a value ends: at an unescaped quote that is followed by a comma or a
// closing brace, spaces allowed. In "ab"cd"} the quote after ab is followed by c and ends nothing;
// the one before the brace does. An unterminated value is dropped up to the end of the text, a
// bare number becomes an empty string, and the word used as a value is left alone.
TEST(RequestTextTest, HidesPasswordValuesKeepingKeys) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {R"({"pempwd":"s3cret","x":1})", R"({"pempwd":"","x":1})"},
        {R"({"proxyPwd" : "p,w}d" , "a":"b"})", R"({"proxyPwd" : "" , "a":"b"})"},
        {R"({"PEMPWD":"a","proxypwd":"b"})", R"({"PEMPWD":"","proxypwd":""})"},
        {R"({"pempwd":12345})", R"({"pempwd":""})"},
        {R"({"pempwd":"ab"cd"})", R"({"pempwd":""})"},  // an unescaped quote inside
        {R"({"pempwd":"unterminated)", R"({"pempwd":")"},
        {R"({"a":"pempwd","b":"c"})", R"({"a":"pempwd","b":"c"})"},
        {R"({"pempwd":"a","pempwd":"b"})", R"({"pempwd":"","pempwd":""})"},
        // Escapes belong to the value: an escaped quote before "," ends nothing.
        {R"({"pempwd":"Pa\",ss-SECRET-tail","x":1})", R"({"pempwd":"","x":1})"},
        {R"({"pempwd":"a\\","x":"y"})", R"({"pempwd":"","x":"y"})"},  // an escaped backslash
        {R"({"pempwd":"a\\\",}b","x":1})", R"({"pempwd":"","x":1})"},
        // A request wrapped as an escaped string: its values are one level deeper.
        {R"("{\"pempwd\":\"Pa\\\",ss-SECRET\",\"x\":1}")", R"("{\"pempwd\":\"\",\"x\":1}")"},
        {R"("{\"proxyPwd\":\"a\\\\\",\"x\":1}")", R"("{\"proxyPwd\":\"\",\"x\":1}")"},
    };
    for (auto& c : cases) EXPECT_EQ(HidePasswords(c.in), c.out) << c.in;
}

TEST(RequestTextTest, ShownTextIsNormalisedWithoutAnyPartOfAPassword) {
    struct Case {
        const char* name;
        std::string received;
    } cases[] = {
        {"plain", R"({"cmdType":512,"authKey":"","pempwd":"Pa\",ss-SECRET-tail","x":1})"},
        {"quoted", R"("{\"cmdType\":512,\"authKey\":\"\",\"pempwd\":\"Pa\\\",ss-SECRET-tail\",\"x\":1}")"},
        {"url-encoded", "%7B%22cmdType%22%3A512%2C%22authKey%22%3A%22%22%2C%22pempwd%22%3A%22Pa%5C%22%2Css-SECRET-"
                        "tail%22%2C%22x%22%3A1%7D"},
        // The unwrapping erases the backslashes: the reader sees "pempwd".
        {"backslash in the key", R"({"cmdType":512,"authKey":"","pemp\wd":"Pa\",ss-SECRET-tail","x":1})"},
        {"encoded backslash in the key", "{\"cmdType\":512,\"authKey\":\"\",\"%5Cpem%5C%5Cpwd\":\"Pa%5C\",ss-SECRET-"
                                         "tail\",\"x\":1}"},
        // Backslashes around the colon are erased alike.
        {"backslashes before the colon", R"({"cmdType":512,"authKey":"","pempwd"\\:"Pa\",ss-SECRET-tail","x":1})"},
        {"encoded backslash before the colon",
         "{\"cmdType\":512,\"authKey\":\"\",\"pempwd\"%5C:\"SECRET%5C@t\",\"x\":1}"},
    };
    for (const auto& c : cases) {
        const std::string shown = ShownRequestText(c.received);
        EXPECT_EQ(shown, R"({"cmdType":512,"authKey":"","pempwd":"","x":1})") << c.name;
        EXPECT_EQ(shown.find("SECRET"), std::string::npos) << c.name;
    }
}

TEST(WebOriginPolicyTest, OriginTable) {
    WebOriginPolicy def("http://127.0.0.1,http://localhost,https://127.0.0.1,https://localhost");
    struct Case {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"http://localhost", true},
        {"http://localhost:8080", true},  // an entry without a port allows every port
        {"HTTPS://LOCALHOST:8443", true},
        {"http://127.0.0.1:3000", true},
        {"http://localhost.evil.com", false},
        {"http://evil.com", false},
        {"http://127.0.0.2", false},
        {"ws://localhost", false},
        {"null", false},
        {"", false},
        {"http://", false},
        {"http://localhost:99999", false},
        {"http://user@localhost", false},
    };
    for (const auto& c : cases) EXPECT_EQ(def.allows(c.origin), c.allowed) << c.origin;

    // Spaces around the commas do not belong to the entries, and an IPv6 host keeps its brackets.
    // An entry that names a port allows that port alone.
    WebOriginPolicy ported(" https://app.example:8443 , http://[::1]:80 ,null");
    EXPECT_TRUE(ported.allows("https://app.example:8443"));
    EXPECT_FALSE(ported.allows("https://app.example"));      // 443 is not 8443
    EXPECT_TRUE(ported.allows("http://[::1]"));              // default port 80
    EXPECT_FALSE(ported.allows("http://[::1]:81"));
    EXPECT_TRUE(ported.allows("null"));                      // listed exactly

    EXPECT_TRUE(WebOriginPolicy("*").allows("http://anything"));
    EXPECT_FALSE(WebOriginPolicy("").allows("http://localhost"));
}
