#pragma once
// The files that uploads of any session are writing. Shared by every session
// of one server, whatever loop it runs on, so that two transfers never write
// one file at once and a file being written is neither deleted nor renamed.

#include <memory>
#include <mutex>
#include <set>
#include <string>

class FtpBusyFiles : public std::enable_shared_from_this<FtpBusyFiles> {
public:
    // Held by the transfer that writes the file; releases it when it goes.
    class Claim {
    public:
        Claim(std::shared_ptr<FtpBusyFiles> owner, std::string path);
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

    private:
        std::shared_ptr<FtpBusyFiles> m_owner;
        std::string m_path;
    };

    // A claim on the local path, or null when another transfer holds it.
    std::unique_ptr<Claim> claim(const std::string& localPath);
    bool isBusy(const std::string& localPath) const;

private:
    void release(const std::string& localPath);

    mutable std::mutex m_mutex;
    std::set<std::string> m_paths;
};
