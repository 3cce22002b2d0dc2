/*
 * Checks and reads the fixed-length text, and writes to out only after the last check has passed.
 */
#include "common_cmd.h"

#include "leading_number.h"
#include "util.h"

#include <cstdint>
#include <string>
#include <vector>

bool common_cmd::parse(const char* data, std::size_t length, common_cmd& out) {
    if (length != kLength) {
        return false;
    }
    std::vector<std::string> fields;
    util::splitString(fields, std::string(data, length), "_");
    // 12_5000_5012_xxxxxxx passes; a '_' inside the filler makes a fifth field and fails.
    if (fields.size() != 4) {
        return false;
    }
    // Narrowed as the program that writes the text computes it, in int.
    const int32_t id = static_cast<int32_t>(leadingNumber(fields[0]));
    const int32_t port = static_cast<int32_t>(leadingNumber(fields[1]));
    const int32_t sum = static_cast<int32_t>(leadingNumber(fields[2]));
    if (id < 0) {
        return false;
    }
    // Added as unsigned because signed overflow is undefined: 2147483647 + 1 has to match
    // -2147483648.
    if (static_cast<int32_t>(static_cast<uint32_t>(id) + static_cast<uint32_t>(port)) != sum) {
        return false;
    }
    out.controllerId = id;
    out.dstport = port;
    return true;
}
