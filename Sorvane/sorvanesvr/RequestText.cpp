#include "sorvanesvr/RequestText.h"

#include "util.h"

#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/replace.hpp>

#include <cctype>

void NormalizeRequestText(std::string& text) {
    text = util::urlDecode(text);
    boost::replace_all(text, "\"{", "{");
    boost::replace_all(text, "}\"", "}");
    boost::erase_all(text, "\\");
    boost::replace_all(text, "}/\"", "}");
}

bool IsAuthRequest(const std::string& text) {
    std::string copy = text;
    NormalizeRequestText(copy);
    return copy.find("authKey") != std::string::npos || copy.find("webcontrolAuth") != std::string::npos;
}

namespace {

std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// End of a string value that starts after the opening quote at `from`: the
// first quote followed (after blanks) by ",", "}" or the end. The backslashes
// are gone after normalisation, so a quote inside the password cannot be told
// apart otherwise; taking the last plausible one hides the whole password.
size_t stringValueEnd(const std::string& t, size_t from) {
    size_t q = t.find('"', from);
    while (q != std::string::npos) {
        size_t n = q + 1;
        while (n < t.size() && isBlank(t[n])) ++n;
        if (n >= t.size() || t[n] == ',' || t[n] == '}') return q;
        q = t.find('"', q + 1);
    }
    return std::string::npos;
}

void hideKey(std::string& t, const std::string& key) {
    const std::string needle = "\"" + lower(key) + "\"";
    size_t pos = 0;
    while ((pos = lower(t).find(needle, pos)) != std::string::npos) {
        size_t i = pos + needle.size();
        while (i < t.size() && isBlank(t[i])) ++i;
        if (i >= t.size() || t[i] != ':') {
            pos = i;
            continue;
        }
        ++i;
        while (i < t.size() && isBlank(t[i])) ++i;
        if (i < t.size() && t[i] == '"') {
            size_t end = stringValueEnd(t, i + 1);
            if (end == std::string::npos) end = t.size();
            t.erase(i + 1, end - (i + 1));
            pos = i + 1;
        } else {
            // A value that is not a string: replaced by an empty string.
            size_t end = i;
            while (end < t.size() && t[end] != ',' && t[end] != '}') ++end;
            t.replace(i, end - i, "\"\"");
            pos = i + 2;
        }
    }
}

}  // namespace

std::string HidePasswords(const std::string& normalisedText) {
    std::string t = normalisedText;
    hideKey(t, "pempwd");
    hideKey(t, "proxyPwd");
    return t;
}
