#pragma once
// Process-wide logging: one severity logger, a rotating file sink, and the
// record layout "[tag]:Class::method| key=value|".

#include <boost/log/attributes/named_scope.hpp>
#include <boost/log/utility/string_literal.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

namespace loghelper {

enum Severity_Level : int {
    Fatal = 0,
    Error = 1,
    Warn = 2,
    Info = 3,
    Debug = 4,
};

std::ostream& operator<<(std::ostream& os, Severity_Level level);

// Sets up the rotating file sink. Without a folder (it could not be made)
// records go to standard error instead.
// The rotation size is a parameter only so that tests can see a rotation.
void initLog(const std::wstring& folder, const std::wstring& name, int level,
             uintmax_t rotationSize = 104857600);

// Sends records to standard error; used when the log folder is unusable.
void initStderrLog(int level);

// The file name stem the start-up uses: "kavlinremote" or "kavlinremote_<app>".
std::wstring logNameForApp(const std::wstring& appName);

// True when a record of this severity would be written.
bool enabled(Severity_Level level);

// Writes one finished message at the given severity.
void write(Severity_Level level, const std::string& message);

// Flushes and removes every sink; tests use it between set-ups.
void shutdownLog();

// Wide text to UTF-8 without touching the global C++ locale.
std::string toUtf8(const std::wstring& text);

// The text with CR, LF and tab written as \r, \n and \t, and every other
// byte below 0x20 and DEL as \xHH: one line whatever the text holds.
std::string escapeControls(const std::string& text);

// One log statement. The destructor writes the record; nothing is formatted
// when the severity is filtered out or the caller did not allow it.
class LogLine {
public:
    LogLine(Severity_Level level, const std::string& tag, const char* method,
            const boost::log::string_literal& file, int line, const boost::log::string_literal& function,
            bool allowed = true);
    ~LogLine();
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    template <typename T>
    LogLine& kv(const char* key, const T& value) {
        if (m_active) {
            m_stream << ' ' << key << '=';
            put(value);
            m_stream << '|';
        }
        return *this;
    }

private:
    // Values may come from outside: their control characters are escaped,
    // so that no value can end a record or forge the next one.
    void put(const std::string& v) { m_stream << escapeControls(v); }
    void put(const char* v) { m_stream << escapeControls(v ? v : ""); }
    void put(const std::wstring& v) { m_stream << escapeControls(toUtf8(v)); }
    void put(const wchar_t* v) { m_stream << (v ? escapeControls(toUtf8(v)) : std::string()); }
    void put(const boost::system::error_code& ec) { m_stream << ec.category().name() << ':' << ec.value(); }
    void put(const std::error_code& ec) { m_stream << ec.category().name() << ':' << ec.value(); }
    void put(bool v) { m_stream << (v ? 1 : 0); }
    void put(char v) { m_stream << escapeControls(std::string(1, v)); }
    void put(unsigned char v) { m_stream << static_cast<unsigned>(v); }
    void put(signed char v) { m_stream << static_cast<int>(v); }
    template <typename T>
    void put(const T& v) {
        if constexpr (std::is_arithmetic<T>::value) {
            m_stream << v;
        } else {
            std::ostringstream text;
            text << v;
            m_stream << escapeControls(text.str());
        }
    }

    bool m_active;
    Severity_Level m_level;
    std::ostringstream m_stream;
    boost::log::attributes::named_scope::sentry* m_scope = nullptr;
    alignas(boost::log::attributes::named_scope::sentry) unsigned char
        m_scopeStorage[sizeof(boost::log::attributes::named_scope::sentry)];
};

}  // namespace loghelper

// printf-style record; only the start-up uses it.
void doLog(loghelper::Severity_Level level, const char* file, int line, const char* tag,
           const char* format, ...) __attribute__((format(printf, 5, 6)));

// A log statement: KLOG_INFO(tag, "Class::method").kv("key", v).kv("msg", "...");
#define KLOG_AT(level, tag, method) KLOG_AT_IF(true, level, tag, method)
// The same, written only when `allowed` holds (a rate bound's answer).
#define KLOG_AT_IF(allowed, level, tag, method) \
    ::loghelper::LogLine((level), (tag), (method), ::boost::log::string_literal(__FILE__), __LINE__, \
                         ::boost::log::string_literal(__PRETTY_FUNCTION__), (allowed))
#define KLOG_FATAL(tag, method) KLOG_AT(::loghelper::Fatal, tag, method)
#define KLOG_ERROR(tag, method) KLOG_AT(::loghelper::Error, tag, method)
#define KLOG_WARN(tag, method) KLOG_AT(::loghelper::Warn, tag, method)
#define KLOG_INFO(tag, method) KLOG_AT(::loghelper::Info, tag, method)
#define KLOG_DEBUG(tag, method) KLOG_AT(::loghelper::Debug, tag, method)
