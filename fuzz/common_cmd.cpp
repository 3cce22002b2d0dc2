// The file-transfer program's first 20 bytes: a text that reads as valid
// names a controller id of at least 0 whose sum checks, and the text our
// side of the same format would write reads back the same.
#include "fuzz_check.h"

#include "common_cmd.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    common_cmd cmd;
    if (!common_cmd::parse(reinterpret_cast<const char*>(data), size, cmd)) {
        return 0;
    }
    FUZZ_CHECK(size == common_cmd::kLength);
    FUZZ_CHECK(cmd.controllerId >= 0);

    // The same pair written the way the program writes it, when it fits.
    const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(cmd.controllerId) + static_cast<uint32_t>(cmd.dstport));
    std::string text = std::to_string(cmd.controllerId) + "_" + std::to_string(cmd.dstport) + "_" + std::to_string(sum) + "_";
    if (text.size() > common_cmd::kLength) {
        return 0;
    }
    text.resize(common_cmd::kLength, '0');
    common_cmd again;
    FUZZ_CHECK(common_cmd::parse(text.data(), text.size(), again));
    FUZZ_CHECK(again.controllerId == cmd.controllerId && again.dstport == cmd.dstport);
    return 0;
}
