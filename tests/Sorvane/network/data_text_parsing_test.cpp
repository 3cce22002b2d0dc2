// The texts that data legs read from outside: the file-transfer program's
// common_cmd and a direct peer's handshake key.
#include "common_cmd.h"
#include "direct_conn_key.h"
#include "log_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string fill20(std::string text) {
    // The padding also decides the field count. "5_21000_21005_" gets six x's as a fourth field,
    // but without the last underscore seven x's join the third field and only three fields remain.
    text.resize(common_cmd::kLength, 'x');
    return text;
}

struct CommonCase {
    const char* name;
    std::string text;
    bool valid;
    int id;
    int dstport;
};

// The third field must be the sum of the first two: 5 + 21000 = 21005. The negative row has a
// correct sum, -5 + 21010 = 21005, and is still refused for its sign. The row with a NUL gives its
// length explicitly, or the text would end after 14 bytes.
TEST(CommonCmd, ValidAndInvalidForms) {
    const CommonCase cases[] = {
        {"sum matches", fill20("5_21000_21005_"), true, 5, 21000},
        {"sum off by one", fill20("5_21000_21006_"), false, 0, 0},
        {"fifth field", fill20("5_21000_21005_ab_c"), false, 0, 0},
        {"three fields", fill20("5_21000_21005"), false, 0, 0},
        {"negative id", fill20("-5_21010_21005_"), false, 0, 0},
        {"id zero", fill20("0_21_21_"), true, 0, 21},
        {"empty fields parse as zero", fill20("__0_"), true, 0, 0},
        {"NUL inside a field", std::string("5_21000_21005_\0abcde", 20), true, 5, 21000},
    };
    for (const CommonCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Catches a miscounted row before parse() is blamed for it.
        ASSERT_EQ(common_cmd::kLength, c.text.size());
        common_cmd cmd;
        EXPECT_EQ(c.valid, common_cmd::parse(c.text.data(), c.text.size(), cmd));
        if (c.valid) {
            EXPECT_EQ(c.id, cmd.controllerId);
            EXPECT_EQ(c.dstport, cmd.dstport);
        }
    }
}

std::string packet(char kind, const std::string& key) {
    // The layout is the kind at 0, the key at 1 to 64, "==" at 65, the service id at 67 and "=="
    // at 76, 78 bytes in all. A key must fit in 64 characters, since the separators written after
    // it would overwrite the rest.
    std::string p(78, ' ');
    p[0] = kind;
    p.replace(1, key.size(), key);
    p.replace(65, 2, "==");
    p.replace(67, 9, "800000000");
    p.replace(76, 2, "==");
    return p;
}

struct KeyCase {
    const char* name;
    std::string packet;
    bool valid;
    bool forUpnp;
    int controllerId;
    bool hasPairIds;
    unsigned senderPairId;
    unsigned senderPartnerPairId;
};

// Pair ids count only when a fifth field follows them, so "1_7_12_34" yields controller 7 but no
// ids. In "1__7_1_1" the empty second field reads as controller 0 and the others keep their
// places: sender 7, partner 1. The flag is compared as text, so "01" is not set.
TEST(DirectConnKey, FieldsAndKinds) {
    const KeyCase cases[] = {
        {"five fields", packet('a', "1_7_12_34_rest"), true, true, 7, true, 12, 34},
        {"four fields leave the ids", packet('b', "1_7_12_34"), true, true, 7, false, 0, 0},
        {"text ends at the first NUL", std::string("b1_7_12_34\0_5_6", 16), true, true, 7, false, 0, 0},
        {"upnp flag must be exactly 1", packet('e', "01_7_1_1_x"), true, false, 7, true, 1, 1},
        {"adjacent separators give an empty id", packet('f', "1__7_1_1"), true, true, 0, true, 7, 1},
        {"two fields", std::string("a1_7\0", 5), false, false, 0, false, 0, 0},
        {"command kind c", packet('c', "1_7_12_34_x"), false, false, 0, false, 0, 0},
        {"command kind d", packet('d', "1_7_12_34_x"), false, false, 0, false, 0, 0},
        {"kind g and h are direct kinds", packet('h', "0_3_1_2_x"), true, false, 3, true, 1, 2},
        {"NUL kind", std::string("\0" "1_7_1_2_x", 10), false, false, 0, false, 0, 0},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        direct_conn_key key;
        ASSERT_EQ(c.valid, direct_conn_key::parse(c.packet.data(), c.packet.size(), key));
        if (!c.valid) {
            continue;
        }
        EXPECT_EQ(c.forUpnp, key.forUpnp);
        EXPECT_EQ(c.controllerId, key.controllerId);
        EXPECT_EQ(c.hasPairIds, key.hasPairIds);
        // Without a fifth field the ids carry no meaning, so they are not compared.
        if (c.hasPairIds) {
            EXPECT_EQ(c.senderPairId, key.senderPairId);
            EXPECT_EQ(c.senderPartnerPairId, key.senderPartnerPairId);
        }
    }
}

TEST(LogSafeText, ControlBytesAreEscaped) {
    const std::string raw("5_1\r\n\x1b[31m\\\0x", 13);
    EXPECT_EQ("5_1\\x0d\\x0a\\x1b[31m\\x5c\\x00x", loghelper::escapeBytes(raw.data(), raw.size()));
}

}  // namespace
