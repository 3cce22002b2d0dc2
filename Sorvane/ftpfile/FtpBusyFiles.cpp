/*
 * Keeps the set of local paths in use: claim enters a path and hands out an object whose
 * destructor removes it, so the path stays busy as long as that object lives.
 */
#include "FtpBusyFiles.h"

FtpBusyFiles::Claim::Claim(std::shared_ptr<FtpBusyFiles> owner, std::string path)
    : m_owner(std::move(owner)), m_path(std::move(path)) {}

FtpBusyFiles::Claim::~Claim() {
    m_owner->release(m_path);
}

std::unique_ptr<FtpBusyFiles::Claim> FtpBusyFiles::claim(const std::string& localPath) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // insert reports false for a path already present, so a second claimant gets null and the
    // first keeps its claim.
    if (!m_paths.insert(localPath).second) {
        return nullptr;
    }
    // The claim shares ownership of this object, so the set still exists when the claim is
    // released. The object must therefore itself be held by a shared_ptr.
    return std::unique_ptr<Claim>(new Claim(shared_from_this(), localPath));
}

bool FtpBusyFiles::isBusy(const std::string& localPath) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paths.count(localPath) != 0;
}

void FtpBusyFiles::release(const std::string& localPath) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paths.erase(localPath);
}
