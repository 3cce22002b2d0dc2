#pragma once
// A child program of the agent: started by absolute path with an argument
// list and no shell, asked whether it still runs, and asked to end.

#include <memory>
#include <string>
#include <vector>

class process_base {
public:
    virtual ~process_base() = default;

    virtual bool isRunning() = 0;
    // Asks the child to end and returns at once; 0 in every case.
    virtual int terminate() = 0;
    // True when the child runs right after its start. On false, errno tells why.
    virtual bool start(const std::string& path, const std::vector<std::string>& arguments) = 0;
    // The pid of the last child, 0 before the first start: where its open
    // sockets can be looked up. Valid only while isRunning holds.
    virtual int lastPid() = 0;

    static std::shared_ptr<process_base> createProcess();
};
