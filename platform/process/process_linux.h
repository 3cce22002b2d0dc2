#pragma once
// process_base over posix_spawn. The child gets this process's environment,
// working folder and standard streams, and no other descriptor, so it never
// keeps the agent's sockets or listening ports alive.

#include "process/ChildReaper.h"
#include "process/ChildState.h"
#include "process/process_base.h"

#include <memory>
#include <mutex>

class process_linux : public process_base {
public:
    process_linux();
    ~process_linux() override;

    bool isRunning() override;
    int terminate() override;
    bool start(const std::string& path, const std::vector<std::string>& arguments) override;

    int lastPid() override;

private:
    // Held for the object's whole life: its destructor may run at exit,
    // after every static made later is gone.
    const std::shared_ptr<ChildReaper> m_reaper;
    std::mutex m_mutex;
    std::shared_ptr<ChildState> m_child;
};
