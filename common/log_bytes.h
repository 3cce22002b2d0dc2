#pragma once
// Bytes of a binary packet from outside (a relay server's reply, a local
// program's first bytes), made fit for a log record. The one escaping rule
// of the log lives in loghelper.cpp beside escapeControls, which records use
// for text; this form is stricter, for bytes that need not be text at all:
// printable ASCII is kept, every other byte, the backslash included, is
// written as \xhh, so neither a control byte, nor a byte that is not text,
// nor a forged escape reaches the log.

#include <cstddef>
#include <string>

namespace loghelper {

std::string escapeBytes(const char* data, std::size_t length);

}  // namespace loghelper
