#include "process/process_linux.h"

#include "process/ChildReaper.h"

#include "loghelper.h"

#include <spawn.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace {

// Handles the child: default dispositions and an empty mask, whatever the
// agent ignores or blocks, and only descriptors 0 to 2.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int error = 0;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        if (error == 0) error = posix_spawnattr_setsigdefault(&attr, &all);
        if (error == 0) error = posix_spawnattr_setsigmask(&attr, &none);
        // Without these flags posix_spawn ignores the two signal sets stored above.
        if (error == 0) error = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

process_linux::process_linux() : m_reaper(ChildReaper::shared()) {}

process_linux::~process_linux() {
    // Does not wait for the child: the reaper has its own pointer to it and finishes the job after
    // this object is gone.
    terminate();
}

bool process_linux::isRunning() {
    std::shared_ptr<ChildState> child;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        child = m_child;
    }
    return child && child->poll();
}

int process_linux::terminate() {
    std::shared_ptr<ChildState> child;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        child = m_child;
    }
    if (child && child->poll()) {
        child->signal(SIGTERM);
        m_reaper->expire(child);
    }
    return 0;
}

bool process_linux::start(const std::string& path, const std::vector<std::string>& arguments) {
    // An earlier child of this object is ended rather than left running
    // unseen: asked to end and left to the reaper, without waiting here. A
    // start runs on a session's thread, which must not stall behind a child
    // that takes its time or ignores the request; the launchers give the new
    // child a port of its own, so it needs nothing the earlier one holds.
    terminate();

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    SpawnSetup setup;
    pid_t pid = 0;
    int rc = setup.error;
    if (rc == 0) {
        rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    }
    if (rc != 0) {
        KLOG_ERROR("", "process_linux::start").kv("path", path).kv("err", rc).kv("msg", "spawn failed");
        errno = rc;
        return false;
    }
    auto child = std::make_shared<ChildState>(pid);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_child = child;
    }
    // Reaped as soon as it ends, even when nobody asks about it again.
    m_reaper->watch(child);
    KLOG_INFO("", "process_linux::start").kv("path", path).kv("pid", pid).kv("msg", "start capture");
    return child->poll();
}

// The pid stays after the child has ended, so it does not tell whether the child still runs.
int process_linux::lastPid() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_child ? m_child->pid() : 0;
}
