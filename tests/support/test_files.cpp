/*
 * Small file helpers; only a folder that cannot be made throws.
 */
#include "test_files.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace testkit {

std::string makeTempDir(const std::string& stem, const std::string& under) {
    const char* base = std::getenv("TMPDIR");
    // A parent given by the caller wins, then a non-empty TMPDIR, then /tmp.
    const std::string parent = !under.empty() ? under : base && *base ? base : "/tmp";
    std::string pattern = parent + "/" + stem + ".XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return std::string(buf.data());
}

void removeTree(const std::string& path) {
    boost::system::error_code ec;
    boost::filesystem::remove_all(path, ec);
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The chmod sets the mode exactly, whatever the umask or an existing file's mode.
void writeFile(const std::string& path, const std::string& text, unsigned mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

}  // namespace testkit
