#include "sorvanesvr/RequestText.h"

#include "util.h"

#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/replace.hpp>

#include <algorithm>
#include <cctype>

namespace {

// The part of the normalisation after URL-decoding.
void unwrap(std::string& text) {
    boost::replace_all(text, "\"{", "{");
    boost::replace_all(text, "}\"", "}");
    boost::erase_all(text, "\\");
    boost::replace_all(text, "}/\"", "}");
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Length of the key name at `at`, 0 when another name stands there. The
// unwrapping erases every backslash, so a name with backslashes inside is the
// same name to the reader and must be found here too.
size_t keyNameLength(const std::string& t, size_t at, const std::string& lowerKey) {
    size_t i = at;
    for (char letter : lowerKey) {
        while (i < t.size() && t[i] == '\\') ++i;
        if (i >= t.size() || std::tolower(static_cast<unsigned char>(t[i])) != letter) return 0;
        ++i;
    }
    return i - at;
}

size_t skipBlanks(const std::string& t, size_t i) {
    while (i < t.size() && isBlank(t[i])) ++i;
    return i;
}

// The unwrapping erases every backslash, so a backslash between the parts
// of a key-value pair is nothing to the reader: it goes with the blanks.
size_t skipBlanksAndBackslashes(const std::string& t, size_t i) {
    while (i < t.size() && (isBlank(t[i]) || t[i] == '\\')) ++i;
    return i;
}

// After the colon, the run of backslashes right before the value tells its
// depth; a run that blanks follow is only noise to the reader.
size_t skipToValue(const std::string& t, size_t i) {
    for (i = skipBlanks(t, i);;) {
        size_t run = i;
        while (run < t.size() && t[run] == '\\') ++run;
        if (run == i || run >= t.size() || !isBlank(t[run])) return i;
        i = skipBlanks(t, run);
    }
}

size_t backslashesBefore(const std::string& t, size_t q, size_t floor) {
    size_t r = 0;
    while (q > floor + r && t[q - 1 - r] == '\\') ++r;
    return r;
}

// A string at nesting depth k (k = 0: plain JSON; k = 1: JSON inside an
// escaped string, ...) is closed by a quote whose run of r backslashes is the
// escaped form of an even run: r + 1 = 2^k * (even + 1).
bool closesAtDepth(size_t r, unsigned depth) {
    const size_t unit = size_t(1) << depth;
    if ((r + 1) % unit != 0) return false;
    return ((r + 1) / unit - 1) % 2 == 0;
}

// Position of the quote that closes the string value starting at `from`:
// the first closing quote followed, after blanks, by ",", "}" or the end (a
// stray quote inside a value then does not cut it short). npos when none.
size_t stringValueEnd(const std::string& t, size_t from, unsigned depth) {
    for (size_t q = t.find('"', from); q != std::string::npos; q = t.find('"', q + 1)) {
        if (!closesAtDepth(backslashesBefore(t, q, from), depth)) continue;
        size_t n = skipBlanks(t, q + 1);
        if (n >= t.size() || t[n] == ',' || t[n] == '}') return q;
    }
    return std::string::npos;
}

// Empties the value after the key whose name starts at `name`; returns where
// to search on.
size_t hideValueAfter(std::string& t, size_t name, size_t nameLength) {
    size_t i = name + nameLength;
    while (i < t.size() && t[i] == '\\') ++i;
    if (i >= t.size() || t[i] != '"') return i;
    i = skipBlanksAndBackslashes(t, i + 1);
    if (i >= t.size() || t[i] != ':') return i;
    i = skipToValue(t, i + 1);
    size_t open = i;
    while (open < t.size() && t[open] == '\\') ++open;
    if (open < t.size() && t[open] == '"') {
        const unsigned depth = static_cast<unsigned>(std::min<size_t>(open - i, 16));
        const size_t begin = open + 1;
        size_t end = stringValueEnd(t, begin, depth);
        // Unterminated: everything after the opening quote goes.
        end = (end == std::string::npos) ? t.size() : end - depth;
        t.erase(begin, end - begin);
        return begin;
    }
    // A value that is not a string: replaced by an empty string.
    size_t end = i;
    while (end < t.size() && t[end] != ',' && t[end] != '}') ++end;
    t.replace(i, end - i, "\"\"");
    return i + 2;
}

void hideKey(std::string& t, const std::string& lowerKey) {
    for (size_t pos = 1; pos < t.size();) {
        const size_t length = t[pos - 1] == '"' ? keyNameLength(t, pos, lowerKey) : 0;
        if (length > 0)
            pos = hideValueAfter(t, pos, length);
        else
            ++pos;
    }
}

}  // namespace

void NormalizeRequestText(std::string& text) {
    text = util::urlDecode(text);
    unwrap(text);
}

bool IsAuthRequest(const std::string& text) {
    std::string copy = text;
    NormalizeRequestText(copy);
    return copy.find("authKey") != std::string::npos || copy.find("webcontrolAuth") != std::string::npos;
}

std::string HidePasswords(const std::string& text) {
    std::string t = text;
    hideKey(t, "pempwd");
    hideKey(t, "proxypwd");
    return t;
}

std::string ShownRequestText(const std::string& received) {
    std::string t = HidePasswords(util::urlDecode(received));
    unwrap(t);
    return t;
}
