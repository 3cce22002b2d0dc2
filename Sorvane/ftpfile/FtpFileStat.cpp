/*
 * Answers questions about one path from a single stat call made in the constructor; only the
 * directory check goes back to the file system. A failed stat leaves the flag false, and kind,
 * size, permissions and date text test it first, so a missing path reads as unknown, 0 bytes and
 * no rights. The text methods build the mode and date columns of a listing line.
 */
#include "FtpFileStat.h"

#include <dirent.h>

#include <array>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <locale>
#include <mutex>
#include <sstream>

namespace {

const std::array<std::string, 12>& monthNames() {
    static const std::array<std::string, 12> names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return names;
}

std::mutex& timeMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

FtpFileStat::FtpFileStat(const std::string& path) : m_path(path), m_ok(false) {
    std::memset(&m_status, 0, sizeof(m_status));
    m_ok = ::stat(path.c_str(), &m_status) == 0;
}

int FtpFileStat::kind() const {
    if (!m_ok) {
        return FtpFileKindUnknown;
    }
    switch (m_status.st_mode & S_IFMT) {
        case S_IFREG: return FtpFileKindRegular;
        case S_IFDIR: return FtpFileKindDirectory;
        case S_IFCHR: return FtpFileKindCharDevice;
        case S_IFBLK: return FtpFileKindBlockDevice;
        case S_IFIFO: return FtpFileKindFifo;
        case S_IFLNK: return FtpFileKindSymlink;
        case S_IFSOCK: return FtpFileKindSocket;
        default: return FtpFileKindUnknown;
    }
}

int64_t FtpFileStat::size() const {
    return m_ok ? static_cast<int64_t>(m_status.st_size) : 0;
}

// Pairs each position with one mode bit, so 0644 gives "rw-r--r--"; a failed stat gives nine
// dashes.
std::string FtpFileStat::modeString() const {
    static const char letters[] = "rwxrwxrwx";
    static const unsigned bits[] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    std::string text(9, '-');
    for (int i = 0; i < 9; ++i) {
        if (hasBit(bits[i])) {
            text[i] = letters[i];
        }
    }
    return text;
}

// A change in the current year shows the hour, any other year shows the year, both 12 characters
// wide: "Mar  5  9:07" against "Mar  5  2019".
std::string FtpFileStat::timeText() const {
    if (!m_ok) {
        return "Jan  1 1970";
    }
    std::tm file{};
    std::tm now{};
    {
        // Some C libraries share the time-zone state between conversions.
        std::lock_guard<std::mutex> lock(timeMutex());
        std::time_t changed = m_status.st_ctime;
        std::time_t current = std::time(nullptr);
        localtime_r(&changed, &file);
        localtime_r(&current, &now);
    }
    std::ostringstream out;
    // Keeps a global locale from grouping the digits of the year, as in "2,019".
    out.imbue(std::locale::classic());
    out << std::setw(3) << std::setfill(' ') << file.tm_mday;
    if (file.tm_year == now.tm_year) {
        out << ' ' << std::setw(2) << std::setfill(' ') << file.tm_hour << ':' << std::setw(2)
            << std::setfill('0') << file.tm_min;
    } else {
        out << "  " << std::setw(4) << std::setfill('0') << (file.tm_year + 1900);
    }
    int month = file.tm_mon >= 0 && file.tm_mon < 12 ? file.tm_mon : 0;
    return monthNames()[month] + out.str();
}

// Really opens the directory, because mode bits alone do not tell whether this process may read
// it.
bool FtpFileStat::isOpenableDir() const {
    if (!m_ok || kind() != FtpFileKindDirectory) {
        return false;
    }
    DIR* dir = ::opendir(m_path.c_str());
    if (dir == nullptr) {
        return false;
    }
    ::closedir(dir);
    return true;
}
