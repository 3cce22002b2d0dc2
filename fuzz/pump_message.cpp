// Messages from the viewer to the pump: any text reads or is refused, and a
// message the pump writes reads back as written.
#include "fuzz_check.h"

#include "utils/pump/WndMessagePump.h"

#include "loghelper.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    WndMessagePump::Message message;
    if (WndMessagePump::parseMessage(text, message)) {
        FUZZ_CHECK(message.data.find('#') == std::string::npos);
    }
    for (unsigned char c : loghelper::escapeControls(text)) {
        FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    }

    FuzzedDataProvider in(data, size);
    const int identity = in.ConsumeIntegral<int>();
    const int command = in.ConsumeIntegral<int>();
    std::string payload = in.ConsumeRemainingBytesAsString();
    if (payload.find('#') != std::string::npos) return 0;  // the format has no escape
    WndMessagePump::Message again;
    FUZZ_CHECK(WndMessagePump::parseMessage(WndMessagePump::formatMessage(identity, command, payload), again));
    FUZZ_CHECK(again.identity == identity && again.command == command && again.data == payload);
    return 0;
}
