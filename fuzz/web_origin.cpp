// The Origin header of a browser's handshake against the allowed origins.
// The default setting lets in only the loopback host and localhost over http
// and https, whatever the header holds; any setting lets in each of its own
// entries.
#include "fuzz_check.h"

#include "sorvanesvr/WebOriginPolicy.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

bool isLoopbackOrigin(std::string origin) {
    boost::to_lower(origin);
    if (!origin.empty() && origin.back() == '/') origin.pop_back();
    for (const char* base : {"http://127.0.0.1", "http://localhost", "https://127.0.0.1", "https://localhost"}) {
        const std::string b(base);
        if (origin.compare(0, b.size(), b) != 0) continue;
        const std::string rest = origin.substr(b.size());
        if (rest.empty()) return true;
        if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) continue;
        bool digits = true;
        for (size_t i = 1; i < rest.size(); ++i) digits = digits && std::isdigit(static_cast<unsigned char>(rest[i]));
        if (digits) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string setting = in.ConsumeRandomLengthString(256);
    const std::string origin = in.ConsumeRemainingBytesAsString();

    static const WebOriginPolicy defaults("http://127.0.0.1,http://localhost,https://127.0.0.1,https://localhost");
    if (defaults.allows(origin)) FUZZ_CHECK(isLoopbackOrigin(origin));

    const WebOriginPolicy policy(setting);
    policy.allows(origin);
    std::vector<std::string> items;
    boost::split(items, setting, [](char c) { return c == ','; });
    for (auto& item : items) {
        boost::trim(item);
        if (!item.empty()) FUZZ_CHECK(policy.allows(item));
    }
    return 0;
}
