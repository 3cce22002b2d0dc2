#pragma once
// The FTP server's account table: named accounts and one anonymous account.

#include "FtpUser.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

class UserDatabase {
public:
    bool addUser(const std::string& userName, const std::string& password,
                 const std::string& localRoot, int permissions);
    // The empty name, "ftp" and "anonymous" (exact case) name the anonymous account.
    static bool isAnonymousName(const std::string& userName);
    // Empty when the name is unknown or the password differs.
    std::shared_ptr<FtpUser> findUser(const std::string& userName, const std::string& password) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<FtpUser>> m_users;
    std::shared_ptr<FtpUser> m_anonymous;
};
