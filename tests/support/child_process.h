#pragma once
// Child processes of the tests, started without a shell and waited for with
// a time limit.

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testkit {

struct ProcResult {
    int exitCode = -1;  // -1 when it did not exit normally
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// A child whose standard input is /dev/null and whose standard output and
// error go to files, unless the test asks for another input file, pipes or
// its own error stream.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Before start: standard output goes to a pipe whose read end the test
    // holds (outPipe) instead of the file that out() reads.
    void pipeStdout() { m_pipeStdout = true; }
    int outPipe() const { return m_outPipe; }
    void closeOutPipe();
    // Before start: standard input comes from a pipe whose write end the
    // test holds (inPipe); closing it is the child's end of input.
    void pipeStdin() { m_pipeStdin = true; }
    int inPipe() const { return m_inPipe; }
    void closeInPipe();
    // Before start: standard input is read from this file.
    void stdinFrom(const std::string& path) { m_stdinFile = path; }
    // Before start: standard error is the test's own, so that what the child
    // complains of stands in the test's output.
    void inheritStderr() { m_inheritStderr = true; }

    // env: extra "KEY=value" entries over the test's environment.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& workDir = "");
    // Waits for the exit; false when it is still running at the bound.
    bool wait(std::chrono::milliseconds bound);
    void signal(int sig);
    // SIGTERM, then SIGKILL after the bound; reaps.
    void stop(std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
    bool running();
    // Waits until standard output holds the text, or the child exits, or the bound passes.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds bound);

    std::string out() const;
    std::string err() const;
    int exitCode() const { return m_exitCode; }
    int termSignal() const { return m_signal; }
    pid_t pid() const { return m_pid; }

private:
    void reaped(int status);

    pid_t m_pid = -1;
    bool m_pipeStdout = false;
    bool m_pipeStdin = false;
    bool m_inheritStderr = false;
    int m_outPipe = -1;
    int m_inPipe = -1;
    std::string m_stdinFile;
    std::string m_dir;
    int m_exitCode = -1;
    int m_signal = 0;
};

ProcResult run(const std::vector<std::string>& argv, std::chrono::milliseconds bound,
               const std::vector<std::string>& env = {});

}  // namespace testkit
