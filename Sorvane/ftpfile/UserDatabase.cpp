#include "UserDatabase.h"

#include <iostream>

namespace {

// Compares every byte whatever the first difference, so the time of a failed
// login tells nothing about how much of the password was right.
bool samePassword(const std::string& stored, const std::string& given) {
    if (stored.size() != given.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (size_t i = 0; i < stored.size(); ++i) {
        diff |= static_cast<unsigned char>(stored[i] ^ given[i]);
    }
    return diff == 0;
}

}  // namespace

bool UserDatabase::isAnonymousName(const std::string& userName) {
    return userName.empty() || userName == "ftp" || userName == "anonymous";
}

bool UserDatabase::addUser(const std::string& userName, const std::string& password,
                           const std::string& localRoot, int permissions) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (isAnonymousName(userName)) {
        if (m_anonymous) {
            std::cerr << ("Error adding user with username \"" + userName +
                          "\". The username denotes the anonymous user, which is already present.\n");
            return false;
        }
        m_anonymous = std::make_shared<FtpUser>(password, localRoot, permissions);
        std::cout << "Successfully added anonymous user.\n";
        return true;
    }
    if (m_users.count(userName) != 0) {
        std::cerr << ("Error adding user with username \"" + userName + "\". The user already exists.\n");
        return false;
    }
    m_users.emplace(userName, std::make_shared<FtpUser>(password, localRoot, permissions));
    std::cout << ("Successfully added user \"" + userName + "\".\n");
    return true;
}

std::shared_ptr<FtpUser> UserDatabase::findUser(const std::string& userName,
                                                const std::string& password) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (isAnonymousName(userName)) {
        if (m_anonymous && samePassword(m_anonymous->password(), password)) {
            return m_anonymous;
        }
        return nullptr;
    }
    auto it = m_users.find(userName);
    if (it == m_users.end() || !samePassword(it->second->password(), password)) {
        return nullptr;
    }
    return it->second;
}
