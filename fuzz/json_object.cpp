// The JSON object layer on any text: a request and a reply are read from it,
// and whatever was read is written and read back unchanged.
#include "fuzz_check.h"

#include "sorvanesvr/CJsonObjectBase.h"
#include "sorvanesvr/RemoteCallback.h"
#include "sorvanesvr/RemoteInvoke.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

template <typename Object>
void checkRoundTrip(const std::string& text) {
    Object first;
    if (!first.DeSerialize(text.c_str())) {
        return;
    }
    const std::string written = JsonObjectToString(first);
    Object second;
    FUZZ_CHECK(second.DeSerialize(written.c_str()));
    FUZZ_CHECK(JsonObjectToString(second) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkRoundTrip<RemoteInvoke>(text);
    checkRoundTrip<RemoteCallback>(text);
    return 0;
}
