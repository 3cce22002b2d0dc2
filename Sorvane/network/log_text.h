#pragma once
// Bytes received from outside, made fit for a log record: printable ASCII is
// kept, every other byte is written as \xNN, so a peer cannot forge records
// or break the log's lines.

#include <cstddef>
#include <string>

std::string logSafeText(const char* data, std::size_t length);
