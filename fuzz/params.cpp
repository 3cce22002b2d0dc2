// The key=value texts two agents exchange: no key keeps an "=" or an "&",
// no value an "&", and every pair read stands as an item of the text.
#include "fuzz_check.h"

#include "CRemoteUtils.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> params;
    CRemoteUtils::ParseParams(text, params);
    const std::string framed = "&" + text + "&";
    for (const auto& kv : params) {
        FUZZ_CHECK(kv.first.find_first_of("=&") == std::string::npos);
        FUZZ_CHECK(kv.second.find('&') == std::string::npos);
        FUZZ_CHECK(framed.find("&" + kv.first + "=" + kv.second + "&") != std::string::npos);
    }
    return 0;
}
