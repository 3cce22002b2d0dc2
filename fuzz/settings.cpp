// The settings file: any text either loads or leaves the settings as they
// were.
#include "fuzz_check.h"

#include "remote_config.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    remote_config config;
    std::istringstream good("[set]\nversion=1.2.3.4\nserverport=18600\n");
    FUZZ_CHECK(config.parse(good));

    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    // A refused text must leave the values of the good text in place, which is why that one is
    // parsed first. An accepted text may have changed them, so then nothing is compared and the
    // getters below only have to return.
    if (!config.parse(in)) {
        FUZZ_CHECK(config.getVersion() == L"1.2.3.4");
        FUZZ_CHECK(config.getServerPort() == L"18600");
    }
    for (const auto& setting : remote_config::settingDefaults()) {
        config.getSetting(setting.first);
    }
    config.getServerName();
    config.getViewerName();
    config.getTransferName();
    return 0;
}
