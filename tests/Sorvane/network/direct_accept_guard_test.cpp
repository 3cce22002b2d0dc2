// Who may join through the direct listener, and which replies a connecting
// leg accepts: packets are made as the controllers make them.

#include "direct_accept_guard.h"
#include "util.h"

#include <gtest/gtest.h>

namespace {

const char* const kServiceId = "800000000";

// The packet a controller sends: its key names the receiver's controller id
// and carries the sender's pair and the receiver's pair.
std::string packet(bool forUpnp, unsigned senderPair, unsigned receiverPair, const std::wstring& identifier,
                   int receiverControllerId, uint8_t type = 1) {
    std::string key = util::makeChannelKey(forUpnp, senderPair, receiverPair, identifier, receiverControllerId);
    return util::makeHandshakePacket(type, key, kServiceId, false, true);
}

class AcceptGuard : public ::testing::Test {
protected:
    void SetUp() override { guard.expect(7, L"sess-1", "tag7", 3); }
    bool claim(const std::string& p) { return guard.claim(p.data(), p.size(), out); }

    direct_accept_guard guard;
    direct_accept_guard::Claim out;
};

TEST_F(AcceptGuard, AdmitsTheWaitingPairOnce) {
    const std::string p = packet(true, 12, 3, L"sess-1", 7);
    ASSERT_EQ(util::kHandshakeLength, p.size());
    ASSERT_TRUE(claim(p));
    EXPECT_EQ(7, out.controllerId);
    EXPECT_EQ(L"sess-1", out.identifier);
    EXPECT_EQ("tag7", out.tag);
    EXPECT_TRUE(out.forUpnp);
    EXPECT_EQ(3u, out.my_pairid);
    EXPECT_EQ(12u, out.partner_pairid);
    // A pair is joined once: the same packet again is a stranger.
    EXPECT_FALSE(claim(p));
    EXPECT_EQ(0u, guard.waiting());
}

TEST_F(AcceptGuard, RefusesStrangersAndKeepsTheWait) {
    std::string commandKind = packet(false, 12, 3, L"sess-1", 7);
    commandKind[0] = 'c';
    std::string emptyId = "b0__12_3_sess-1";  // an empty controller field reads as controller 0
    emptyId.resize(util::kHandshakeLength, ' ');
    const struct {
        const char* name;
        std::string packet;
    } strangers[] = {
        {"wrong digest", packet(false, 12, 3, L"sess-2", 7)},
        {"wrong controller id", packet(false, 12, 3, L"sess-1", 8)},
        {"pair not waiting", packet(false, 12, 4, L"sess-1", 7)},
        {"command kind letter", commandKind},
        {"empty controller field", emptyId},
        {"short packet", packet(false, 12, 3, L"sess-1", 7).substr(0, 77)},
        {"no key fields", std::string("a") + std::string(77, ' ')},
    };
    for (const auto& s : strangers) {
        EXPECT_FALSE(claim(s.packet)) << s.name;
    }
    EXPECT_EQ(1u, guard.waiting());
    EXPECT_TRUE(claim(packet(false, 12, 3, L"sess-1", 7)));
}

TEST_F(AcceptGuard, PairZeroCountsAsTheMainPair) {
    guard.expect(9, L"main", "", 0);
    EXPECT_TRUE(claim(packet(false, 1, 0, L"main", 9)));
    EXPECT_EQ(0u, out.my_pairid);
}

TEST_F(AcceptGuard, WideIdentifierUsesItsGbkDigest) {
    guard.expect(11, L"\u4f1a\u8bdd-1", "", 1);
    EXPECT_FALSE(claim(packet(false, 1, 1, L"\u4f1a\u8bdd-2", 11)));
    EXPECT_TRUE(claim(packet(false, 1, 1, L"\u4f1a\u8bdd-1", 11)));
}

TEST_F(AcceptGuard, CancelledWaitsAdmitNobody) {
    guard.expect(7, L"sess-1", "", 5);
    guard.cancel(7, 3);
    EXPECT_FALSE(claim(packet(false, 12, 3, L"sess-1", 7)));
    guard.cancelAll(7);
    EXPECT_FALSE(claim(packet(false, 12, 5, L"sess-1", 7)));
    EXPECT_EQ(0u, guard.waiting());
}

TEST_F(AcceptGuard, WaitsAreBoundedOldestFirst) {
    for (unsigned i = 0; i < direct_accept_guard::kMaxWaits + 10; ++i) {
        guard.expect(100, L"many", "", 10 + i);
    }
    EXPECT_EQ(direct_accept_guard::kMaxWaits, guard.waiting());
    EXPECT_FALSE(claim(packet(false, 1, 3, L"sess-1", 7)));  // the first wait of all was dropped
    EXPECT_TRUE(claim(packet(false, 1, 10 + direct_accept_guard::kMaxWaits + 9, L"many", 100)));
}

TEST(DirectReply, ConnectingSideChecksControllerPairAndSession) {
    // The accepting side answers with its own pair 3 and our pair 12, and
    // names our controller 5.
    const std::string reply = packet(false, 3, 12, L"sess-1", 5, 0);
    const struct {
        const char* name;
        std::wstring identifier;
        int controllerId;
        unsigned myPair, partnerPair;
        bool accepted;
    } cases[] = {
        {"matching", L"sess-1", 5, 12, 3, true},
        {"controller unknown to the caller", L"sess-1", -1, 12, 3, true},
        {"partner pair not yet known", L"sess-1", 5, 12, 0, true},
        {"another controller", L"sess-1", 6, 12, 3, false},
        {"another own pair", L"sess-1", 5, 13, 3, false},
        {"another partner pair", L"sess-1", 5, 12, 4, false},
        {"another session", L"sess-2", 5, 12, 3, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.accepted, direct_accept_guard::checkReply(reply.data(), reply.size(), c.identifier,
                                                              c.controllerId, c.myPair, c.partnerPair))
            << c.name;
    }
}

TEST(DirectKeyParse, FieldsAndTheDigestAsTheGuardTakesThem) {
    // "1_7_12_34_" and more: forUpnp, controller 7, the sender's pair 12, ours 34.
    direct_conn_key key;
    const std::string p = packet(true, 12, 34, L"x", 7);
    ASSERT_TRUE(direct_accept_guard::parse(p.data(), p.size(), key));
    EXPECT_TRUE(key.forUpnp);
    EXPECT_EQ(7, key.controllerId);
    EXPECT_TRUE(key.hasPairIds);
    EXPECT_EQ(12u, key.senderPairId);
    EXPECT_EQ(34u, key.senderPartnerPairId);
    EXPECT_EQ(direct_accept_guard::digestOf(L"x"), key.digest);
    // A key field too short to end with a digest carries none.
    std::string four = "a1_7_12_34";
    four.resize(util::kHandshakeLength, '\0');
    ASSERT_TRUE(direct_accept_guard::parse(four.data(), four.size(), key));
    EXPECT_FALSE(key.hasPairIds);
    EXPECT_EQ("", key.digest);
    // Only a whole packet is read.
    EXPECT_FALSE(direct_accept_guard::parse(p.data(), p.size() - 1, key));
}

}  // namespace
