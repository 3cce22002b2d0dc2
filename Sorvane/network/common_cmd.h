#pragma once
// The 20-byte text that the file-transfer program sends first on the loopback
// file-transfer channel: "<controller id>_<dstport>_<check sum>_<filler>".

#include <cstddef>

struct common_cmd {
    static constexpr std::size_t kLength = 20;

    int controllerId = 0;
    int dstport = 0;

    // Reads exactly kLength bytes (any byte that is not '_' belongs to a
    // field, NUL included). Valid: exactly four fields, a controller id of at
    // least 0, and id + dstport equal to the check sum as 32-bit signed numbers.
    static bool parse(const char* data, std::size_t length, common_cmd& out);
};
