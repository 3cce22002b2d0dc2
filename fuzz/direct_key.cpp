// The 78-byte handshake of a direct leg. Any packet: a listener admits it
// only for a wait of the controller and pair it names. A packet made by our
// own key builder for a session: it reads back as made, and it is admitted
// once, only for that session.
#include "fuzz_check.h"

#include "direct_accept_guard.h"
#include "direct_conn_key.h"
#include "util.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void checkAnyPacket(const std::string& packet) {
    direct_conn_key key;
    if (!direct_accept_guard::parse(packet.data(), packet.size(), key)) return;
    FUZZ_CHECK(key.digest.empty() || key.digest.size() == 32);
    FUZZ_CHECK(!key.hasPairIds || packet.find('_') != std::string::npos);

    direct_accept_guard guard;
    direct_accept_guard::Claim claim;
    FUZZ_CHECK(!guard.claim(packet.data(), packet.size(), claim));
    // A wait of another controller, or of the named one for another pair,
    // admits nothing either.
    const bool namesMain = key.senderPartnerPairId == 0 || key.senderPartnerPairId == 1;
    guard.expect(key.controllerId ^ 1, L"s", "t", key.senderPartnerPairId);
    guard.expect(key.controllerId, L"s", "t", namesMain ? 2 : 1);
    FUZZ_CHECK(!guard.claim(packet.data(), packet.size(), claim));
}

void checkOwnPacket(FuzzedDataProvider& in) {
    const bool forUpnp = in.ConsumeBool();
    const int controllerId = in.ConsumeIntegralInRange<int>(1, 99999);
    const unsigned senderPair = in.ConsumeIntegralInRange<unsigned>(0, 999);
    const unsigned receiverPair = in.ConsumeIntegralInRange<unsigned>(0, 999);
    const uint8_t type = in.ConsumeIntegralInRange<uint8_t>(0, 1);
    std::wstring identifier = util::utf8ToWide(in.ConsumeRandomLengthString(64));
    const std::wstring other = util::utf8ToWide(in.ConsumeRemainingBytesAsString());
    // A session identifier is text: a NUL would end the key it is written into.
    identifier.erase(std::remove(identifier.begin(), identifier.end(), L'\0'), identifier.end());
    if (util::wideToGbk(identifier).empty()) return;

    std::string key = util::makeChannelKey(forUpnp, senderPair, receiverPair, identifier, controllerId);
    const std::string packet = util::makeHandshakePacket(type, key, "800000000", false, true);
    FUZZ_CHECK(packet.size() == util::kHandshakeLength);

    direct_conn_key read;
    FUZZ_CHECK(direct_conn_key::parse(packet.data(), packet.size(), read));
    FUZZ_CHECK(read.forUpnp == forUpnp && read.controllerId == controllerId && read.hasPairIds);
    FUZZ_CHECK(read.senderPairId == senderPair && read.senderPartnerPairId == receiverPair);

    const unsigned receiverMain = receiverPair == 0 ? 1 : receiverPair;
    FUZZ_CHECK(direct_accept_guard::checkReply(packet.data(), packet.size(), identifier, controllerId,
                                               receiverMain, 0));
    const bool sameDigest = direct_accept_guard::digestOf(other) == direct_accept_guard::digestOf(identifier);
    FUZZ_CHECK(sameDigest == direct_accept_guard::checkReply(packet.data(), packet.size(), other, controllerId,
                                                             receiverMain, 0));

    direct_accept_guard guard;
    guard.expect(controllerId, other, "other", receiverPair);
    direct_accept_guard::Claim claim;
    FUZZ_CHECK(guard.claim(packet.data(), packet.size(), claim) == sameDigest);
    guard.expect(controllerId, identifier, "tag", receiverPair);
    FUZZ_CHECK(guard.claim(packet.data(), packet.size(), claim));
    FUZZ_CHECK(claim.controllerId == controllerId && claim.identifier == identifier && claim.forUpnp == forUpnp);
    FUZZ_CHECK(claim.my_pairid == receiverPair && claim.partner_pairid == senderPair);
    FUZZ_CHECK(!guard.claim(packet.data(), packet.size(), claim));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Both sides read exactly one packet's length from the peer.
    std::string packet(reinterpret_cast<const char*>(data), std::min(size, util::kHandshakeLength));
    packet.resize(util::kHandshakeLength, '\0');
    checkAnyPacket(packet);
    FuzzedDataProvider in(data, size);
    checkOwnPacket(in);
    return 0;
}
