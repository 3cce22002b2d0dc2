#pragma once
// A temporary folder that lives as long as its owner: made fresh, removed
// with all it holds (even what a test made unreadable) at destruction.

#include <string>

namespace testkit {

class TempDir {
public:
    // under: the parent folder; TMPDIR (or /tmp) when empty.
    explicit TempDir(const std::string& stem = "test", const std::string& under = "");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace testkit
