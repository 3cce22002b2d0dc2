#include "DomainLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

struct Job {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool found = false;
    std::string ip;
};

struct State {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Job>> running;
    std::size_t waiting = 0;
};

// Shared with the lookup threads, which may outlive every caller and the
// process's static objects.
std::shared_ptr<State> state() {
    static const std::shared_ptr<State> s = std::make_shared<State>();
    return s;
}

bool lookupV4(const std::string& name, std::string& ip) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    char text[INET_ADDRSTRLEN] = {0};
    auto* sin = reinterpret_cast<struct sockaddr_in*>(res->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    freeaddrinfo(res);
    ip = text;
    return true;
}

void runLookup(const std::shared_ptr<State>& s, const std::shared_ptr<Job>& job, const std::string& name) {
    std::string ip;
    const bool found = lookupV4(name, ip);
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->done = true;
        job->found = found;
        job->ip = ip;
    }
    job->cv.notify_all();
    std::lock_guard<std::mutex> lock(s->mutex);
    auto it = s->running.find(name);
    if (it != s->running.end() && it->second == job) s->running.erase(it);
}

// The running lookup of the name, or a new one; null when none may start.
std::shared_ptr<Job> joinOrStart(const std::shared_ptr<State>& s, const std::string& name) {
    auto it = s->running.find(name);
    if (it != s->running.end()) return it->second;
    if (s->running.size() >= DomainLookup::kMaxRunning) return nullptr;
    auto job = std::make_shared<Job>();
    try {
        std::thread(runLookup, s, job, name).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    s->running.emplace(name, job);
    return job;
}

}  // namespace

DomainLookup::Outcome DomainLookup::resolveV4(const std::string& name, std::string& ip,
                                              std::chrono::milliseconds bound) {
    struct in_addr literal;
    if (inet_pton(AF_INET, name.c_str(), &literal) == 1) {
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &literal, text, sizeof(text));
        ip = text;
        return Outcome::Resolved;
    }
    const std::shared_ptr<State> s = state();
    std::shared_ptr<Job> job;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->waiting >= kMaxWaiting) return Outcome::Busy;
        job = joinOrStart(s, name);
        if (!job) return Outcome::Busy;
        ++s->waiting;
    }
    Outcome outcome = Outcome::TimedOut;
    {
        std::unique_lock<std::mutex> lock(job->mutex);
        if (job->cv.wait_for(lock, bound, [&] { return job->done; })) {
            outcome = job->found ? Outcome::Resolved : Outcome::NotFound;
            if (job->found) ip = job->ip;
        }
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    --s->waiting;
    return outcome;
}
