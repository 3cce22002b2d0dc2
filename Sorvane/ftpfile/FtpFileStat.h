#pragma once
// The status of one local path as the FTP commands and listings see it.

#include <sys/stat.h>

#include <cstdint>
#include <string>

// Kind of a path, from the file-type bits of its mode.
enum FtpFileKind : int {
    FtpFileKindUnknown = 0,
    FtpFileKindRegular = 1,
    FtpFileKindDirectory = 2,
    FtpFileKindCharDevice = 3,
    FtpFileKindBlockDevice = 4,
    FtpFileKindFifo = 5,
    FtpFileKindSymlink = 6,
    FtpFileKindSocket = 7,
};

class FtpFileStat {
public:
    // Reads the status at once; follows symbolic links, so a dangling link
    // does not exist. Never fails.
    explicit FtpFileStat(const std::string& path);

    bool exists() const { return m_ok; }
    int kind() const;
    int64_t size() const;
    const std::string& path() const { return m_path; }

    bool ownerRead() const { return hasBit(0400); }
    bool ownerWrite() const { return hasBit(0200); }
    bool ownerExec() const { return hasBit(0100); }
    bool groupRead() const { return hasBit(040); }
    bool groupWrite() const { return hasBit(020); }
    bool groupExec() const { return hasBit(010); }
    bool otherRead() const { return hasBit(04); }
    bool otherWrite() const { return hasBit(02); }
    bool otherExec() const { return hasBit(01); }

    std::string modeString() const;
    // Listings show one fixed owner and group, whoever owns the file.
    std::string ownerName() const { return "server"; }
    std::string groupName() const { return "server"; }
    std::string timeText() const;
    bool isOpenableDir() const;

private:
    bool hasBit(unsigned bit) const { return m_ok && (m_status.st_mode & bit) != 0; }

    std::string m_path;
    bool m_ok;
    struct stat m_status;
};
