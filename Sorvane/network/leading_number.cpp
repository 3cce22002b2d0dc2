#include "leading_number.h"

#include <cerrno>
#include <cstdlib>

long leadingNumber(const std::string& text) {
    // strtol stops at the first byte that is not part of the number, a NUL
    // included, and clamps on overflow.
    errno = 0;
    return std::strtol(text.c_str(), nullptr, 10);
}
