#include "loghelper.h"

#include "log_bytes.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <atomic>
#include <mutex>
#include <new>

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;

namespace loghelper {
namespace {

using Logger = logging::sources::severity_logger_mt<Severity_Level>;

Logger& g_logger() {
    static Logger logger;
    return logger;
}

std::mutex& setupMutex() {
    static std::mutex m;
    return m;
}

// Until a sink is set up nothing is formatted or written (records issued
// before the set-up are not kept).
constexpr int kNoSink = -1000;

// kNoSink lies below each named severity (0 to 4), so enabled refuses them all until a sink is
// installed.
std::atomic<int>& filterLevel() {
    static std::atomic<int> level{kNoSink};
    return level;
}

// Read and changed with setupMutex held; empty before set-up and after shutdownLog.
boost::shared_ptr<sinks::sink>& currentSink() {
    static boost::shared_ptr<sinks::sink> sink;
    return sink;
}

bool& usingStderr() {
    static bool stderrSink = false;  // guarded by setupMutex
    return stderrSink;
}

void installFileSink(const std::string& base, int level, uintmax_t rotationSize);
void installStderrSink(int level);
void pushRecord(Severity_Level level, const std::string& message);
bool fallBackToStderr(const char* reason);

BOOST_LOG_ATTRIBUTE_KEYWORD(a_severity, "Severity", Severity_Level)

void appendUtf8(std::string& out, uint32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return;  // not a character: dropped, like every unconvertible one
    }
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // Two bytes: U+00E9 gives C3 A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Three bytes: U+20AC gives E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // Four bytes: U+1F600 gives F0 9F 98 80.
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The time and thread fields are filled from global attributes, so registerCommonAttributes must
// have run for them to appear.
auto recordFormat() {
    return expr::stream << "[" << a_severity << "]["
                        << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%H:%M:%S.%f")
                        << "][" << expr::attr<logging::attributes::current_thread_id::value_type>("ThreadID")
                        << "]" << expr::smessage;
}

// Runs at each sink change; Boost.Log keeps an attribute already registered under a name, so the
// LineID count goes on.
void registerCommonAttributes() {
    auto core = logging::core::get();
    core->add_global_attribute("LineID", logging::attributes::counter<unsigned int>(1));
    core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
    core->add_global_attribute("ProcessID", logging::attributes::current_process_id());
    core->add_global_attribute("ThreadID", logging::attributes::current_thread_id());
}

// The old sink goes first, or each record would reach both. Callers hold setupMutex.
void replaceSink(const boost::shared_ptr<sinks::sink>& sink, int level) {
    auto core = logging::core::get();
    if (currentSink()) {
        core->remove_sink(currentSink());
    }
    filterLevel() = level;
    currentSink() = sink;
    core->add_sink(sink);
    registerCommonAttributes();
}

template <typename Backend>
void installSink(const boost::shared_ptr<Backend>& backend, int level) {
    auto sink = boost::make_shared<sinks::synchronous_sink<Backend>>(backend);
    sink->set_formatter(recordFormat());
    // Lower numbers are more severe: level 3 lets Fatal to Info through and stops Debug.
    sink->set_filter(expr::has_attr(a_severity) &&
                     expr::attr<Severity_Level>("Severity") <= static_cast<Severity_Level>(level));
    replaceSink(sink, level);
}

}  // namespace

// Names are padded to five characters to keep the columns aligned; a value outside 0 to 4 prints
// as its number.
std::ostream& operator<<(std::ostream& os, Severity_Level level) {
    static const char* const names[] = {"Fatal", "Error", "Warn ", "Info ", "Debug"};
    int v = static_cast<int>(level);
    if (v >= 0 && v <= 4) {
        os << names[v];
    } else {
        os << v;
    }
    return os;
}

// wchar_t is 32 bits wide on Linux, so each element is a whole code point and no surrogate pairs
// need joining.
std::string toUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        appendUtf8(out, static_cast<uint32_t>(c));
    }
    return out;
}

namespace {

void appendHexEscape(std::string& out, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

}  // namespace

std::string escapeControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F) {
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            appendHexEscape(out, c);
        }
    }
    return out;
}

std::string escapeBytes(const char* data, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            appendHexEscape(out, c);
        }
    }
    return out;
}

// Only A to Z are lowered: Viewer gives kavlinremote_viewer, while KavlinRemote gives plain
// kavlinremote, without a doubled name.
std::wstring logNameForApp(const std::wstring& appName) {
    std::wstring lower;
    for (wchar_t c : appName) {
        lower += (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    }
    if (lower == L"kavlinremote") {
        return lower;
    }
    return L"kavlinremote_" + lower;
}

void initLog(const std::wstring& folder, const std::wstring& name, int level, uintmax_t rotationSize) {
    std::lock_guard<std::mutex> lock(setupMutex());
    try {
        // folder and name are joined as they are, so folder must end with a slash.
        installFileSink(toUtf8(folder) + toUtf8(name), level, rotationSize);
    } catch (const std::exception& e) {
        // An unusable log folder must not stop the agent: its records go to
        // standard error, as when the folder cannot be made at all.
        installStderrSink(level);
        pushRecord(Warn, "[]:loghelper::initLog| folder=" + escapeControls(toUtf8(folder)) +
                             "| error=" + escapeControls(e.what()) +
                             "| msg=log folder unusable, records go to standard error.|");
    }
}

namespace {

void installFileSink(const std::string& base, int level, uintmax_t rotationSize) {
    // A new file starts at midnight or when rotationSize is reached; append mode keeps what an
    // existing file of that name holds.
    auto backend = boost::make_shared<sinks::text_file_backend>(
        logging::keywords::file_name = base + ".log.%Y-%m-%d-%5N.log",
        logging::keywords::rotation_size = rotationSize,
        logging::keywords::time_based_rotation = sinks::file::rotation_at_time_point(0, 0, 0),
        logging::keywords::open_mode = std::ios_base::out | std::ios_base::app);
    // Closing the sink leaves the current file in place instead of moving it to the _bak folder.
    backend->enable_final_rotation(false);
    // Finished files move to the _bak folder, where the oldest are deleted to keep it within 500
    // MiB and to leave 10 MiB of disk free.
    backend->set_file_collector(sinks::file::make_collector(
        logging::keywords::target = base + "_bak/", logging::keywords::max_size = 524288000,
        logging::keywords::min_free_space = 10485760));
    // Counts files left by earlier runs towards those limits, so it needs the collector set above.
    backend->scan_for_files();
    backend->auto_flush(true);

    installSink(backend, level);
    usingStderr() = false;
}

void installStderrSink(int level) {
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    // std::cerr is not ours to delete, hence the deleter that does nothing.
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::cerr, boost::null_deleter()));
    backend->auto_flush(true);
    installSink(backend, level);
    usingStderr() = true;
}

void pushRecord(Severity_Level level, const std::string& message) {
    auto& logger = g_logger();
    logging::record rec = logger.open_record(logging::keywords::severity = level);
    if (rec) {
        logging::record_ostream strm(rec);
        strm << message;
        // Moves buffered text into the record before the record is handed over.
        strm.flush();
        logger.push_record(std::move(rec));
    }
}

// The file sink failed to write a record (its folder went away or became
// unwritable, a rotation failed): later records go to standard error. True
// when the record may be tried again there.
bool fallBackToStderr(const char* reason) {
    std::lock_guard<std::mutex> lock(setupMutex());
    // After shutdownLog there is no sink to replace, and the record is dropped.
    if (!currentSink()) return false;
    if (usingStderr()) return true;  // another thread switched already
    installStderrSink(filterLevel());
    try {
        pushRecord(Warn, "[]:loghelper::write| error=" + escapeControls(reason) +
                             "| msg=log file unusable, records go to standard error.|");
    } catch (...) {
    }
    return true;
}

}  // namespace

void initStderrLog(int level) {
    std::lock_guard<std::mutex> lock(setupMutex());
    installStderrSink(level);
}

void shutdownLog() {
    std::lock_guard<std::mutex> lock(setupMutex());
    if (currentSink()) {
        logging::core::get()->remove_sink(currentSink());
        currentSink().reset();
    }
    filterLevel() = kNoSink;
}

bool enabled(Severity_Level level) {
    return static_cast<int>(level) <= filterLevel();
}

void write(Severity_Level level, const std::string& message) {
    if (!enabled(level)) {
        return;
    }
    try {
        pushRecord(level, message);
        return;
    } catch (const std::exception& e) {
        if (!fallBackToStderr(e.what())) return;
    } catch (...) {
        if (!fallBackToStderr("unknown error")) return;
    }
    // There is one retry only; a second failure loses the record.
    try {
        pushRecord(level, message);
    } catch (...) {
        // a log record never takes its caller down
    }
}

LogLine::LogLine(Severity_Level level, const std::string& tag, const char* method,
                 const logging::string_literal& file, int line, const logging::string_literal& function,
                 bool allowed)
    : m_active(allowed && enabled(level)), m_level(level) {
    if (!m_active) {
        return;
    }
    m_scope = new (m_scopeStorage) logging::attributes::named_scope::sentry(
        function, file, static_cast<unsigned>(line));
    m_stream << '[' << tag << ']';
    if (level == Error) {
        m_stream << '[' << file.c_str() << ':' << line << ']';
    }
    m_stream << ':' << method << '|';
}

LogLine::~LogLine() {
    if (!m_active) {
        return;
    }
    try {
        write(m_level, m_stream.str());
    } catch (...) {
        // a log record must never take its caller down
    }
    // Comes after the write, so the record is still issued inside its named scope.
    m_scope->~sentry();
}

}  // namespace loghelper

void doLog(loghelper::Severity_Level level, const char* file, int line, const char* tag, const char* format,
           ...) {
    static boost::shared_mutex lock;
    static char buffer[65536];
    // Held to the end of the function because buffer is static and shared by all callers.
    boost::unique_lock<boost::shared_mutex> guard(lock);
    va_list args;
    va_start(args, format);
    // Text beyond 65535 bytes is cut off.
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    BOOST_LOG_NAMED_SCOPE("doLog");
    std::string text = std::string("[") + (tag ? tag : "") + "]";
    if (level == loghelper::Error) {
        text += std::string("[") + (file ? file : "") + ":" + std::to_string(line) + "]";
    }
    text += ":";
    text += loghelper::escapeControls(buffer);
    loghelper::write(level, text);
}
