#include "util.h"

#include "DomainLookup.h"
#include "loghelper.h"
#include "md5.h"
// The names of the route kinds and of the controllers' messages; header-only
// tables that the connections define and the foundation only reads.
#include "../Sorvane/network/data_net_conn_state.h"
#include "../Sorvane/network/wrapper_message.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <boost/locale/encoding.hpp>

#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <thread>

namespace fs = boost::filesystem;
namespace conv = boost::locale::conv;

namespace {

// Drops the last path component. The second pass runs only when the cut leaves a trailing slash,
// so "/opt/app//bin" gives "/opt/app" and not "/opt/app/". Text without a slash comes back
// unchanged.
std::wstring cutBeforeLastSlash(const std::wstring& path) {
    std::wstring p = path;
    for (int i = 0; i < 2; ++i) {
        size_t pos = p.rfind(L'/');
        if (pos == std::wstring::npos) {
            return p;
        }
        p = p.substr(0, pos);
        if (p.empty() || p.back() != L'/') {
            break;
        }
    }
    return p;
}

std::string homeFromEnvironment() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset, since it would turn home paths into paths under the root.
    if (home && *home) {
        return home;
    }
    // Without HOME, the password database names the home folder.
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &result) == 0 && result && result->pw_dir) {
        return result->pw_dir;
    }
    return "/tmp";
}

// Brings the prefix to 32 bytes, then removes spaces. The removal comes last, so a space shortens
// the result: "a b" filled with '0' ends as 31 bytes.
std::string padOrCut(std::string prefix, char fill) {
    if (prefix.size() > 32) {
        prefix.resize(32);
    } else {
        prefix.append(32 - prefix.size(), fill);
    }
    prefix.erase(std::remove(prefix.begin(), prefix.end(), ' '), prefix.end());
    return prefix;
}

std::string localTime(const char* format) {
    char buf[64] = {0};
    time_t now = time(nullptr);
    struct tm tmv;
    // localtime_r writes to the caller's struct, so concurrent calls do not overwrite each other's
    // time.
    localtime_r(&now, &tmv);
    strftime(buf, sizeof(buf), format, &tmv);
    return buf;
}

}  // namespace

std::wstring util::getExePath() {
    char buf[512] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
    std::string path;
    // readlink() adds no terminator and cuts long targets silently. A count equal to the buffer
    // size may therefore be a cut path, and it is treated like a failure: the path stays empty.
    if (n > 0 && static_cast<size_t>(n) < sizeof(buf)) {
        path.assign(buf, static_cast<size_t>(n));
    }
    std::cout << path << std::endl;
    return utf8ToWide(path);
}

std::string util::getExePathA() {
    return wideToUtf8(getExePath());
}

std::wstring util::getExeDir() {
    std::wstring path = getExePath();
    boost::replace_all(path, L"\\", L"/");
    return cutBeforeLastSlash(path);
}

std::string util::getExeDirA() {
    return wideToUtf8(getExeDir());
}

// For "/opt/app/bin/tool", getExeDir() gives "/opt/app/bin" and this gives "/opt/app".
std::wstring util::getContentsDir() {
    return cutBeforeLastSlash(getExeDir());
}

std::wstring util::getResourcesDir() {
    return getContentsDir() + L"/Resources/";
}

std::wstring util::getAppName() {
    std::wstring path = getExePath();
    boost::replace_all(path, L"\\", L"/");
    size_t slash = path.rfind(L'/');
    // Also the case when the executable path could not be read and is empty.
    if (slash == std::wstring::npos) {
        return L"KavlinRemote";
    }
    std::wstring name = path.substr(slash + 1);
    // Only the last extension goes: "tool.bin.1" becomes "tool.bin".
    size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos) {
        name = name.substr(0, dot);
    }
    return name;
}

std::string util::getHomeDirA() {
    std::string home = homeFromEnvironment() + "/";
    // Joins the added slash with one HOME may already end in: "/home/u/" stays "/home/u/".
    boost::replace_all(home, "//", "/");
    return home;
}

// Creates a single level only, so the home folder itself must exist. The result ends in a slash,
// ready for a file name to be appended.
std::wstring util::getHomeSubDir(const std::wstring& name) {
    std::string dir = homeFromEnvironment() + "/" + wideToUtf8(name);
    fs::path p(dir);
    if (!fs::is_directory(p)) {
        fs::create_directory(p);  // throws on failure, as callers expect
    }
    return utf8ToWide(dir) + L"/";
}

std::string util::getHomeSubDirFileA(const std::wstring& folder, const std::wstring& file) {
    try {
        return wideToUtf8(getHomeSubDir(folder) + file);
    } catch (const fs::filesystem_error&) {
        // Turns the exception of getHomeSubDir() into an empty path, which callers must check for.
        return std::string();
    }
}

bool util::isFileExist(const std::wstring& path) {
    return isFileExistA(wideToUtf8(path));
}

// The error_code overload keeps a failed status query from throwing; it gives false, as a missing
// path or a directory does.
bool util::isFileExistA(const std::string& path) {
    boost::system::error_code ec;
    fs::file_status st = fs::status(fs::path(path), ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Tries three times and sleeps 400 ms after every failure, the last included, so a failing call
// blocks for about 1.2 seconds. A file that is already gone counts as a failure, because remove()
// then returns false.
bool util::delFile(const std::wstring& path, const std::string& tag) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        boost::system::error_code ec;
        if (fs::remove(fs::path(wideToUtf8(path)), ec) && !ec) {
            return true;
        }
        KLOG_ERROR(tag, "delFile").kv("errCode", ec).kv("path", path).kv("msg", "del file failed.");
        sleepMs(400);
    }
    return false;
}

// conv::skip drops invalid sequences instead of throwing, so damaged input gives shorter text.
std::wstring util::utf8ToWide(const std::string& text) {
    return conv::utf_to_utf<wchar_t>(text, conv::skip);
}

std::string util::wideToUtf8(const std::wstring& text) {
    return conv::utf_to_utf<char>(text, conv::skip);
}

// Characters GBK cannot represent are skipped. The catch covers a conversion backend without GBK,
// so an empty result can mean failure as well as empty input.
std::string util::wideToGbk(const std::wstring& text) {
    try {
        return conv::from_utf<wchar_t>(text, "GBK", conv::skip);
    } catch (const std::exception&) {
        return std::string();
    }
}

std::wstring util::gbkToWide(const std::string& text) {
    try {
        return conv::to_utf<wchar_t>(text, "GBK", conv::skip);
    } catch (const std::exception&) {
        return std::wstring();
    }
}

std::wstring util::intToWString(int value) {
    return std::to_wstring(value);
}

std::string util::intToString(int value) {
    return std::to_string(value);
}

// Reads the leading number and ignores the rest: "12ab" gives 12, and text without a number gives
// 0.
long util::wtoi(const std::wstring& text) {
    return std::wcstol(text.c_str(), nullptr, 10);
}

namespace {

// Appends to out without clearing it, and keeps empty pieces: "a,,b" split at "," adds "a", "" and
// "b". Empty text adds one empty piece.
template <typename Text>
void splitInto(std::vector<Text>& out, const Text& text, const Text& delim) {
    size_t start = 0;
    // An empty delimiter would match at start forever without advancing, so it skips the loop and
    // the whole text becomes one piece.
    for (size_t pos; !delim.empty() && (pos = text.find(delim, start)) != Text::npos;) {
        out.push_back(text.substr(start, pos - start));
        start = pos + delim.size();
    }
    out.push_back(text.substr(start));
}

}  // namespace

void util::splitString(std::vector<std::string>& out, const std::string& text, const char* delimiter) {
    splitInto(out, text, std::string(delimiter));
}

void util::splitWString(std::vector<std::wstring>& out, const std::wstring& text, const wchar_t* delimiter) {
    splitInto(out, text, std::wstring(delimiter));
}

// Takes the text between the first begin and the first end after it: "k=[v]" with "[" and "]"
// gives "v". An empty result can mean a missing marker or nothing between the two.
std::string util::getMidString(const std::string& text, const std::string& begin, const std::string& end) {
    size_t b = text.find(begin);
    if (b == std::string::npos || end.empty()) {
        return std::string();
    }
    b += begin.size();
    size_t e = text.find(end, b);
    if (e == std::string::npos) {
        return std::string();
    }
    return text.substr(b, e - b);
}

std::string util::urlEncode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The range check keeps bytes of multi-byte characters out even where the locale calls
        // them letters; they are escaped one by one, so UTF-8 "é" becomes "%C3%A9".
        if (isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            // Form encoding: a space becomes '+', and a real '+' is escaped as "%2B", which lets
            // urlDecode() tell them apart.
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string util::urlDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size()) {
            out += static_cast<char>(hexPairToByte(text[i + 1], text[i + 2]));
            i += 2;
        } else {
            // also a trailing "%" or "%x": nothing to decode past the end
            out += c;
        }
    }
    return out;
}

// '4' and '1' give 0x41. There is no error result, so callers that need strict input must check
// the digits first.
unsigned char util::hexPairToByte(char high, char low) {
    auto value = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        return 255;
    };
    return static_cast<unsigned char>(((value(high) << 4) | value(low)) & 0xFF);
}

std::string util::logPrefix(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    std::size_t cut = bytes;
    // UTF-8 continuation bytes have the form 10xxxxxx. Stepping back over them avoids splitting a
    // character: "aé" limited to 2 bytes becomes "a...". The dots come on top of the limit.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut) + "...";
}

std::string util::md5Hex(const std::string& text) {
    MD5 md5(text);
    return md5.toString();
}

// This is wall-clock time, which can jump when the system clock is set.
uint64_t util::getCurrentMs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000ULL + static_cast<uint64_t>(tv.tv_usec) / 1000ULL;
}

uint64_t util::getMonotonicMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::time_t util::monotonicSeconds() {
    return static_cast<std::time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string util::formatNow(const std::string& format) {
    return localTime(format.c_str());
}

void util::sleepMs(unsigned ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::wstring util::getConnTypeName(int kind) {
    switch (kind) {
    case eDataNetConnDirectListen:
    case eDataNetConnDirectConnect:
        return L"direct";
    case eDataNetConnUpnpListen:
    case eDataNetConnUpnpConnect:
        return L"p2p";
    case eDataNetConnRelay:
        return L"transfer";
    default:
        return L"default";
    }
}

std::string util::getMessageName(int code) {
    switch (code) {
    case UM_REMOTEVIEWERSTOPPED:
        return "UM_REMOTEVIEWERSTOPPED";
    case UM_REMOTESERVERSTOPPED:
        return "UM_REMOTESERVERSTOPPED";
    case UM_CLOSE_CONNECT:
        return "UM_CLOSE_CONNECT";
    case UM_NOTICE_REMTOTE_CORE:
        return "UM_NOTICE_REMTOTE_CORE";
    default:
        return std::string();
    }
}

bool util::isRelayMode(eDataRelayMode mode) {
    return mode == 2;
}

bool util::resolveDomain(const std::string& domain, std::string& ip, std::chrono::milliseconds bound) {
    std::string found;
    const DomainLookup::Outcome outcome = DomainLookup::resolveV4(domain, found, bound);
    if (outcome != DomainLookup::Outcome::Resolved) {
        const char* reason = outcome == DomainLookup::Outcome::TimedOut ? "no answer within the bound"
                             : outcome == DomainLookup::Outcome::Busy   ? "too many lookups at once"
                                                                        : "not found";
        KLOG_ERROR("", "resolveDomain").kv("strDomain", domain).kv("reason", reason).kv("boundms", bound.count())
            .kv("msg", "parse domain failed.");
        return false;
    }
    ip = found;
    KLOG_INFO("", "resolveDomain").kv("strDomain", domain).kv("ip", ip).kv("msg", "ok");
    return true;
}

int util::getPid() {
    return static_cast<int>(getpid());
}

bool util::isProcessAlive(int) {
    return true;
}

int util::readIniInt(const std::wstring&, const std::wstring&, int, const std::wstring&) {
    return 0;
}

// Joins 12 digest digits, local day and time, and the two numbers. For "abc" on day 5 at 14:30:09
// with 3 and 7 the result is "900150983cd205143009-30007". The time has a resolution of one
// second, so equal arguments within the same second give the same id.
std::string util::makeSessionId(const std::wstring& identifier, int first, int second) {
    std::string digest = md5Hex(wideToGbk(identifier));
    char buf[256];
    snprintf(buf, sizeof(buf), "%s%s-%d%04d", digest.substr(0, 12).c_str(), localTime("%d%H%M%S").c_str(),
             first, second);
    return buf;
}

std::string util::makeRelayKey(const std::wstring& identifier, int number, bool timed) {
    const std::string gbk = wideToGbk(identifier);
    const std::string digest = md5Hex(gbk);
    char buf[1024];
    if (timed) {
        snprintf(buf, sizeof(buf), "2%04x_%ld%05d%s", static_cast<unsigned>(number),
                 static_cast<long>(getCurrentMs()), rand(), gbk.c_str());
    } else {
        snprintf(buf, sizeof(buf), "1%04x_%s%s", static_cast<unsigned>(number), localTime("%d%H%M%S").c_str(),
                 gbk.c_str());
    }
    // The readable part may lose the end of the identifier at 32 bytes, but the digest covers all
    // of it. Untimed, number 26 and "abc" at the time 05143009 give "1001a_05143009abc", 17 bytes,
    // so 15 fill bytes precede the digest.
    return padOrCut(buf, kRelayKeyFill) + digest;
}

std::string util::makeChannelKey(bool flag, unsigned first, unsigned second, const std::wstring& identifier,
                                 int number) {
    const std::string gbk = wideToGbk(identifier);
    const std::string digest = md5Hex(gbk);
    char buf[1024];
    // No time or random part enters, so equal arguments give equal keys. With true, number 5, 1, 2
    // and "abc" this is "1_5_1_2_abc".
    snprintf(buf, sizeof(buf), "%d_%d_%u_%u_%s", flag ? 1 : 0, number, first, second, gbk.c_str());
    return padOrCut(buf, kChannelKeyFill) + digest;
}

std::string util::makeHandshakePacket(uint8_t type, std::string& key, const std::string& tail, bool command,
                                      bool direct) {
    char buf[260];
    std::memset(buf, 0, sizeof(buf));
    char base = command ? 'd' : (direct ? 'b' : 'f');
    // The first byte carries both the packet kind and the type: a command of type 1 gives 'd' - 1,
    // which is 'c'.
    buf[0] = static_cast<char>(base - static_cast<char>(type));
    if (key.size() > 64) {
        // key is a reference, so the caller's string is shortened too.
        key = key.substr(0, 64);
    }
    // Going through c_str() ends the key at its first zero byte, as is done for the tail. The
    // return statement reads buf as a C string, and a zero inside the body would end the packet
    // early.
    std::string body(key.c_str());
    body.append(64 - std::min<size_t>(body.size(), 64), ' ');
    body += "==";
    body += std::string(tail.c_str()).substr(0, 190);
    body += "==";
    // The body is at most 64 + 2 + 190 + 2 = 258 bytes, which fills buf from index 1 to 258 and
    // leaves the last byte as the terminator.
    std::memcpy(buf + 1, body.data(), std::min(body.size(), sizeof(buf) - 2));
    return std::string(buf);
}

// Accepts the whole alphabet, not just hex digits: 'f' gives 15 and 'z' gives 35. Other characters
// stop at the assert, or give 0 where asserts are disabled.
int FromHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    assert(false && "FromHex: not a base-36 digit");
    return 0;
}
