#pragma once
// One FTP account. Immutable: sessions share the record with the table.

#include <string>

// Permission bits of an account.
enum FtpAccessBits : int {
    FtpAccessFileRead = 0x1,
    FtpAccessFileWrite = 0x2,
    FtpAccessFileAppend = 0x4,
    FtpAccessFileDelete = 0x8,
    FtpAccessFileRename = 0x10,
    FtpAccessDirList = 0x20,
    FtpAccessDirCreate = 0x40,
    FtpAccessDirDelete = 0x80,
    FtpAccessDirRename = 0x100,
    FtpAccessAll = 0x1FF,
};

class FtpUser {
public:
    FtpUser(const std::string& password, const std::string& localRoot, int permissions)
        : m_password(password), m_localRoot(localRoot), m_permissions(permissions) {}

    const std::string& password() const { return m_password; }
    const std::string& localRoot() const { return m_localRoot; }
    int permissions() const { return m_permissions; }
    bool has(int bits) const { return (m_permissions & bits) == bits; }

private:
    const std::string m_password;
    const std::string m_localRoot;
    const int m_permissions;
};
