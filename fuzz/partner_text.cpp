// The key=value texts the partner's controller sends, read with the checks
// the controller relies on: ports and pair ids are in range or name nothing,
// and a relay text in the newer form reads back as it would be written.
#include "fuzz_check.h"

#include "partner_text.h"


#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void checkParams(const std::string& text) {
    const partner_text::Params params(text);
    for (const char* key : {"my_pairid", "partner_pairid", "port", "dstport", "ip", "type"}) {
        const int port = params.port(key);
        FUZZ_CHECK(port >= 0 && port <= 65535);
        const unsigned pair = params.pairId(key);
        FUZZ_CHECK(pair == partner_text::kNoPair || (pair >= 1 && pair <= partner_text::kMaxPairId));
        const unsigned raw = params.rawPairId(key);
        FUZZ_CHECK(raw == partner_text::kNoPair || raw <= partner_text::kMaxPairId);
        params.number(key);
        params.flag(key);
    }
}

void checkRelayText(const std::string& text) {
    partner_text::RelayText relay;
    if (!partner_text::readRelayText(text, relay)) return;
    FUZZ_CHECK(!relay.key.empty() && relay.key.size() <= partner_text::kMaxRelayKey);
    FUZZ_CHECK(relay.my_pairid >= 1 && relay.my_pairid <= partner_text::kMaxPairId);
    FUZZ_CHECK(relay.partner_pairid >= 1 && relay.partner_pairid <= partner_text::kMaxPairId);
    if (!relay.newForm) return;
    const std::string written = "identifier=" + relay.key + "&my_pairid=" + std::to_string(relay.my_pairid) +
                                "&partner_pairid=" + std::to_string(relay.partner_pairid);
    partner_text::RelayText again;
    FUZZ_CHECK(partner_text::readRelayText(written, again) && again.newForm);
    FUZZ_CHECK(again.key == relay.key && again.my_pairid == relay.my_pairid &&
               again.partner_pairid == relay.partner_pairid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkParams(text);
    checkRelayText(text);
    return 0;
}
