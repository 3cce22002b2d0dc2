// Two agents' relay pairs joined through the test relay's data service:
// bytes crossing both ways, back-pressure, and how a channel ends.
#include "data_channel_fixture.h"

#include <json/json.h>

#include <chrono>
#include <fstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long msBetween(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

long msSince(Clock::time_point t0) { return msBetween(t0, Clock::now()); }

// Scans the process's own status file for its resident set line. The six characters of the label
// are cut off, and stol skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
// Without such a line the result is 0.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// A call without extra passes a null value, which is turned into an object before fields are set.
// The op and key are written last and win over fields of the same name in extra. Since extra is a
// copy, a caller can change and reuse its own object, as the stall test does.
Json::Value dataOp(RelayProcess& relay, const std::string& op, const std::string& key, Json::Value extra = {}) {
    Json::Value req = extra.isNull() ? Json::Value(Json::objectValue) : extra;
    req["op"] = op;
    req["key"] = key;
    return relay.request(req);
}

// The parameter goes straight to openChannel: false runs a test over plain legs, true over TLS.
class RelayChannel : public DataChannelFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(RelayChannel, BytesCrossBothWaysUnchanged) {
    // Size 0 opens and ends a channel that carries nothing, 16384 and 16385 lie on either side of
    // a 16 KiB boundary, and the last is 100 MiB, hence the long time limit below.
    const uint64_t sizes[] = {0, 1, 16384, 16385, 100ull << 20};
    for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        Channel channel = openChannel(GetParam());
        EXPECT_TRUE(crossesIntactBothWays(channel.progA, channel.progB, size, 120000));
        // Nothing more than what was sent arrives: the ends see the end of
        // stream next.
        channel.progA.close();
        EXPECT_TRUE(channel.progB.waitEof(5000));
        expectChannelEnded(channel);
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, RelayChannel, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

using RelayChannelEnd = DataChannelFixture;

TEST_F(RelayChannelEnd, LocalProgramClosesThenBothLegsEndAfterTheDelay) {
    Channel channel = openChannel(false);
    const auto t0 = Clock::now();
    channel.progA.shutdownWrite();
    // The partner may still deliver into the closing program's socket.
    ASSERT_TRUE(channel.progB.sendAll("late bytes"));
    EXPECT_EQ("late bytes", channel.progA.recvExact(10, 2000));

    // Spacing by when the legs reported, not by when this thread woke to see it.
    Clock::time_point localAt, remoteAt;
    ControllerReport local = expectEvent(channel.idA, DATA_EVENT_CONNECT_DISCONNECTED, 1, 3000, &localAt);
    EXPECT_EQ("my_pairid=1&partner_pairid=1&forcommon=0", local.text);
    expectEvent(channel.idA, DATA_EVENT_CONNECT_DISCONNECTED, 0, 3000, &remoteAt);
    EXPECT_GE(msBetween(t0, localAt), 750);
    EXPECT_GE(msBetween(localAt, remoteAt), 30) << "the remote leg ends 40 ms after its partner";
    EXPECT_TRUE(channel.progA.waitEof(2000));

    // The relay closes agent B's leg, which ends B's local leg at once.
    expectEvent(channel.idB, DATA_EVENT_CONNECT_DISCONNECTED, 0, 3000);
    expectEvent(channel.idB, DATA_EVENT_CONNECT_DISCONNECTED, 1, 1000);
    EXPECT_TRUE(channel.progB.waitEof(2000));
    EXPECT_TRUE(m_reports.quietFor(channel.idA, 300));
    EXPECT_TRUE(m_reports.quietFor(channel.idB, 10));
}

TEST_F(RelayChannelEnd, NetworkSideClosesThenBothLegsEndAtOnce) {
    Channel channel = openChannel(false);
    const auto t0 = Clock::now();
    ASSERT_EQ(1, dataOp(relay(), "data_drop", channel.key, [] {
                     Json::Value v;
                     v["index"] = 0;  // agent A's leg came first
                     return v;
                 }())["dropped"].asInt());
    expectEvent(channel.idA, DATA_EVENT_CONNECT_DISCONNECTED, 0, 3000);
    Clock::time_point localAt;
    expectEvent(channel.idA, DATA_EVENT_CONNECT_DISCONNECTED, 1, 3000, &localAt);
    EXPECT_LT(msBetween(t0, localAt), 600) << "a local leg stopped by its partner does not wait";
    EXPECT_TRUE(channel.progA.waitEof(1000));
    expectAgentEnded(channel.idB);
}

// The program's reset and the relay's drop race each other, so either leg may end first. What must
// hold is one end report per leg, whichever side wins.
TEST_F(RelayChannelEnd, BothSidesAtOnceReportOneEndPerLeg) {
    Channel channel = openChannel(false);
    Json::Value index;
    index["index"] = 0;
    channel.progA.reset();
    dataOp(relay(), "data_drop", channel.key, index);
    expectChannelEnded(channel);
    // The quiet time outlasts the delay of at least 750 ms before a local leg's end, so a second,
    // delayed report would still be caught.
    EXPECT_TRUE(m_reports.quietFor(channel.idA, 1200)) << "a leg ends once";
    EXPECT_TRUE(m_reports.quietFor(channel.idB, 10));
}

TEST_F(RelayChannelEnd, EveryByteSentBeforeTheEndArrives) {
    for (const EndCase& c : kEndCases) {
        SCOPED_TRACE(c.name);
        Channel channel = openChannel(false);
        TestSocket& first = c.serverSideFirst ? channel.progA : channel.progB;
        TestSocket& slow = c.serverSideFirst ? channel.progB : channel.progA;
        expectNoByteLostAtTheEnd(first, slow, c.reset);
        expectChannelEnded(channel, 10000);
    }
}

TEST_F(RelayChannelEnd, BytesWrittenInSmallPiecesArriveWhole) {
    Channel channel = openChannel(false);
    Json::Value split;
    split["op"] = "data_split";
    // 1 MiB cut into pieces of 997 bytes makes 1051 whole pieces and a rest of 729, so the cuts do
    // not line up with power-of-two buffers.
    split["chunk"] = 997;  // every read of the legs ends at an odd place
    // This request names no key, so it is not tied to this channel; the chunk is set back to 0
    // before the channel is closed.
    relay().request(split);
    EXPECT_TRUE(crossesIntactBothWays(channel.progA, channel.progB, 1 << 20));
    split["chunk"] = 0;
    relay().request(split);
    channel.progA.close();
    expectChannelEnded(channel);
}

TEST_F(RelayChannelEnd, PairsReleasedBeforeTheirLegsStillCarryAndReportTheEnd) {
    Channel channel = openChannel(true);
    // The test gives up its own hold on both pairs while the legs are running. Data and end
    // reports must not depend on the caller keeping them.
    channel.a.reset();
    channel.b.reset();
    EXPECT_TRUE(crossesIntactBothWays(channel.progA, channel.progB, 1 << 20));
    channel.progB.close();
    expectChannelEnded(channel);
}

// With the relay no longer reading, the program sends until nothing has moved for 700 ms. The
// amount sent and the memory growth are then checked, the stall is lifted, and every byte that
// went out must arrive in order.
TEST_F(RelayChannelEnd, SlowReceiverStopsTheSendersReads) {
    Channel channel = openChannel(false);
    Json::Value stall;
    stall["index"] = 0;  // the relay stops reading agent A's leg
    stall["on"] = true;
    ASSERT_TRUE(dataOp(relay(), "data_stall", channel.key, stall)["ok"].asBool());

    const long rssBefore = residentKiB();
    StreamPattern pattern(7);
    StreamDigest sentDigest;
    std::vector<char> chunk(65536);
    uint64_t sent = 0;
    auto lastProgress = Clock::now();
    while (msSince(lastProgress) < 700) {
        pattern.fill(chunk.data(), chunk.size());
        std::size_t done = 0;
        while (done < chunk.size() && msSince(lastProgress) < 700) {
            // MSG_DONTWAIT makes a full socket buffer return at once, so the stall can be timed
            // instead of blocking the test. MSG_NOSIGNAL turns a broken connection into an error
            // rather than a SIGPIPE that ends the process.
            ssize_t n = ::send(channel.progA.fd(), chunk.data() + done, chunk.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                lastProgress = Clock::now();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // Keep the digest to what actually went out, finishing a started chunk.
        while (done < chunk.size()) {
            ssize_t n = ::send(channel.progA.fd(), chunk.data() + done, chunk.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                break;
            }
        }
        // The pattern has already moved on by a whole chunk, but only the bytes sent count. If
        // 20000 of 65536 went out, the digest and the total both grow by 20000, and the sending
        // must stop there because the rest would leave a gap.
        sentDigest.update(chunk.data(), done);
        sent += done;
        if (done < chunk.size()) {
            // A partly sent chunk ends the sending; the rest is never sent.
            break;
        }
    }
    // Only socket buffers hold the backlog: what the sender could push is
    // bounded, and the agent's memory does not grow with it.
    EXPECT_LT(sent, 64ull << 20);
    // Both readings are in KiB, so the limit is 16 MiB, a quarter of what the sender may push.
    EXPECT_LT(residentKiB() - rssBefore, 16 * 1024);

    stall["on"] = false;
    ASSERT_TRUE(dataOp(relay(), "data_stall", channel.key, stall)["ok"].asBool());
    StreamDigest receivedDigest;
    uint64_t received = 0;
    while (received < sent) {
        // Asking for no more than what is left avoids waiting for bytes that were never sent. The
        // check for an empty part ends the test on a timeout, where the loop would otherwise make
        // no progress.
        std::string part = channel.progB.recvExact(std::min<uint64_t>(1 << 20, sent - received), 20000);
        ASSERT_FALSE(part.empty()) << "after " << received << " of " << sent;
        receivedDigest.update(part.data(), part.size());
        received += part.size();
    }
    EXPECT_EQ(sentDigest.hex(), receivedDigest.hex());
    channel.progA.close();
    expectChannelEnded(channel);
}

}  // namespace
