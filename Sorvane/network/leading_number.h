#pragma once
// The number at the front of a text, read the way atoi and atol read it
// (leading blanks, an optional sign, then digits), but clamped to the range
// of long instead of overflowing.

#include <string>

long leadingNumber(const std::string& text);
