// What start-up reads from the launch command.
#include "LaunchCommand.h"

#include <gtest/gtest.h>

// The search for a double slash takes no account of JSON: one inside a value cuts there as well,
// so the third command keeps just relay"} from its URL.
TEST(LaunchCommandTest, SchemePrefixGoesOnlyBeforeTheFirstDoubleSlash) {
    EXPECT_EQ(LaunchCommand::stripScheme(R"(kavlin://{"a":1})"), R"({"a":1})");
    EXPECT_EQ(LaunchCommand::stripScheme(R"(//{"a":1})"), R"(//{"a":1})");  // at position 0 it stays
    EXPECT_EQ(LaunchCommand::stripScheme(R"({"serverAddr":"http://relay"})"), R"(relay"})");
    EXPECT_EQ(LaunchCommand::stripScheme(""), "");
}

TEST(LaunchCommandTest, DefaultCommandIgnoresCaseAndOuterBlanksOnly) {
    EXPECT_TRUE(LaunchCommand::isDefault(R"({"cmdType":-1, "authKey":""})"));
    EXPECT_TRUE(LaunchCommand::isDefault(" \t{\"CMDTYPE\":-1, \"AUTHKEY\":\"\"}\n"));
    EXPECT_FALSE(LaunchCommand::isDefault(R"({"cmdType":-1,"authKey":""})"));  // the blank matters
    EXPECT_FALSE(LaunchCommand::isDefault(""));
    // The count includes the one blank after the comma; the form refused above, which lacks it,
    // has 27 characters.
    EXPECT_EQ(std::string(LaunchCommand::kDefaultCommand).size(), 28u);
}

// The rows fix how loosely the text is read. A port may be quoted or padded with blanks, and the
// whole command may be percent-encoded. The port's value has to be followed by a comma, which
// isssl does not need. Letters read as 0, and an oversized number stops at 2147483647. The last
// two short rows set the limit: a command needs more than 20 bytes.
TEST(LaunchCommandTest, ListenPortOverrideTable) {
    struct Case {
        const char* command;
        int port;
        bool tls;
    } cases[] = {
        {R"({"cmdType":256,"authKey":"","listenport":9000,"isssl":1})", 9000, true},
        {R"({"cmdType":256,"authKey":"","listenport":9000,"isssl":0})", 9000, false},
        {R"({"cmdType":256,"authKey":"","listenport": "9000" ,"other":1})", 9000, false},
        {R"({"cmdType":256,"authKey":"","isssl":1,"listenport":9000})", 0, true},  // last key: no ","
        {R"({"cmdType":256,"authKey":"","LISTENPORT":9001,"ISSSL":1,"x":2})", 9001, true},
        {"%7B%22cmdType%22%3A256%2C%22listenport%22%3A9002%2C%22isssl%22%3A1%7D", 9002, true},
        {R"({"listenport":abc,"authKey":"xxxxxxxxxxxxxxx"})", 0, false},
        {R"({"listenport":99999999999999,"authKey":"xxxxxx"})", 2147483647, false},
        {R"({"listenport":1,"x":})", 1, false},        // 21 bytes
        {R"({"listenport":1,"x"})", 0, false},         // 20 bytes: too short
        {R"({"cmdType":256,"authKey":""})", 0, false},
    };
    for (const auto& c : cases) {
        auto o = LaunchCommand::listenOverride(c.command);
        EXPECT_EQ(o.port, c.port) << c.command;
        EXPECT_EQ(o.tls, c.tls) << c.command;
    }
}
