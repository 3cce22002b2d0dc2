// The body an upload or report service answers: any body reads or is
// refused, without an exception or a crash.
#include "upload_mgr.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    upload_mgr::ServiceReply reply;
    upload_mgr::readReply(std::string(reinterpret_cast<const char*>(data), size), reply);
    return 0;
}
