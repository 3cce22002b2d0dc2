// What the relay server sends on a command connection: the 334-byte reply to
// the handshake, read as the controller reads its settings, then command
// frames until one is too long. The agent's own address, appended after the
// server's text, cannot be overridden by the server; the frame headers read
// back as they are written; the logged form keeps no control byte.
#include "fuzz_check.h"

#include "CRemoteUtils.h"
#include "local_cmd_connection.h"
#include "log_bytes.h"
#include "util.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

void checkSettings(const char* reply) {
    const std::string text = local_cmd_connection::handshake_reply_text(reply);
    FUZZ_CHECK(text.size() <= local_cmd_connection::HANDSHAKE_INFO_LEN - local_cmd_connection::HANDSHAKE_INFO_HEAD_LEN);
    FUZZ_CHECK(text.find('\0') == std::string::npos);

    std::map<std::string, std::string> params;
    CRemoteUtils::ParseParams(text + "&mylocalip=192.0.2.7", params);
    FUZZ_CHECK(params["mylocalip"] == "192.0.2.7");
    util::utf8ToWide(params["m"]);

    for (unsigned char c : loghelper::escapeBytes(text.data(), text.size())) {
        FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    }
}

void readFrames(const unsigned char* data, size_t size) {
    while (size >= static_cast<size_t>(cmd_frame_header::kSize)) {
        cmd_frame_header header;
        const bool fits = local_cmd_connection::read_frame_header(data, header);
        unsigned char written[cmd_frame_header::kSize];
        header.write(written);
        FUZZ_CHECK(std::memcmp(written, data, sizeof(written)) == 0);
        if (!fits) {
            FUZZ_CHECK(header.length >= local_cmd_connection::MAX_CLIENT_PACK_LEN);
            return;  // the connection closes here
        }
        data += cmd_frame_header::kSize;
        size -= cmd_frame_header::kSize;
        const size_t length = std::min<size_t>(header.length, size);
        data += length;
        size -= length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t replyLength = local_cmd_connection::HANDSHAKE_INFO_LEN;
    // The connection reads exactly the reply's length into a zeroed area.
    std::vector<char> reply(replyLength + 1, '\0');
    std::memcpy(reply.data(), data, std::min(size, replyLength));
    checkSettings(reply.data());
    if (size > replyLength) {
        readFrames(data + replyLength, size - replyLength);
    }
    return 0;
}
