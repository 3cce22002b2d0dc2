#pragma once
// Helpers shared by every subsystem: folders, text conversions, splitting and
// URL coding, the clock, names of codes, and the session keys and handshake.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Kinds of relay mode; 2 means relayed through the server.
enum eDataRelayMode { eDataRelayModeNone = 0, eDataRelayModeDirect = 1, eDataRelayModeRelay = 2 };

class util {
public:
    // Paths and files. Paths are UTF-8 on this platform.
    static std::wstring getExePath();
    static std::string getExePathA();
    static std::wstring getExeDir();
    static std::string getExeDirA();
    static std::wstring getContentsDir();
    static std::wstring getResourcesDir();
    static std::wstring getAppName();
    static std::string getHomeDirA();
    // Throws boost::filesystem::filesystem_error when the folder cannot be made.
    static std::wstring getHomeSubDir(const std::wstring& name);
    // UTF-8 path of a file in a folder under HOME (made when missing), or the
    // empty string when the folder cannot be made.
    static std::string getHomeSubDirFileA(const std::wstring& folder, const std::wstring& file);
    static bool isFileExist(const std::wstring& path);
    static bool isFileExistA(const std::string& path);
    static bool delFile(const std::wstring& path, const std::string& tag);

    // Text conversions; unconvertible characters are dropped.
    static std::wstring utf8ToWide(const std::string& text);
    static std::string wideToUtf8(const std::wstring& text);
    static std::string wideToGbk(const std::wstring& text);
    static std::wstring gbkToWide(const std::string& text);
    static std::wstring intToWString(int value);
    static std::string intToString(int value);
    static long wtoi(const std::wstring& text);

    // Strings and coding.
    static void splitString(std::vector<std::string>& out, const std::string& text, const char* delimiter);
    static void splitWString(std::vector<std::wstring>& out, const std::wstring& text, const wchar_t* delimiter);
    static std::string getMidString(const std::string& text, const std::string& begin, const std::string& end);
    static std::string urlEncode(const std::string& text);
    static std::string urlDecode(const std::string& text);
    static unsigned char hexPairToByte(char high, char low);
    static std::string md5Hex(const std::string& text);
    // At most `bytes` of an outside text for a log record, cut between UTF-8
    // sequences and marked with "..." when cut; records carry the length beside it.
    static std::string logPrefix(const std::string& text, std::size_t bytes = 256);

    // Time.
    static uint64_t getCurrentMs();
    static std::string formatNow(const std::string& format);
    static void sleepMs(unsigned ms);

    // Names and codes.
    static std::wstring getConnTypeName(int kind);
    static std::string getMessageName(int code);
    static bool isRelayMode(eDataRelayMode mode);

    // Network and process.
    // A name server that never answers holds the caller up to the bound, not
    // for the resolver's own retries.
    static constexpr std::chrono::milliseconds kResolveBound{5000};
    static bool resolveDomain(const std::string& domain, std::string& ip,
                              std::chrono::milliseconds bound = kResolveBound);
    static int getPid();
    static bool isProcessAlive(int pid);
    static int readIniInt(const std::wstring& section, const std::wstring& key, int defaultValue,
                          const std::wstring& file);

    // Session tag, keys and handshake packet.
    static std::string makeSessionId(const std::wstring& identifier, int first, int second);
    static std::string makeRelayKey(const std::wstring& identifier, int number, bool timed);
    static std::string makeChannelKey(bool flag, unsigned first, unsigned second,
                                      const std::wstring& identifier, int number);
    static std::string makeHandshakePacket(uint8_t type, std::string& key, const std::string& tail,
                                           bool command, bool direct);

    static constexpr char kRelayKeyFill = '#';
    static constexpr char kChannelKeyFill = '*';
    static constexpr size_t kHandshakeLength = 78;
};

// Value of a base-36 digit; anything else is a programming error.
int FromHex(char c);
