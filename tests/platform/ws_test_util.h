#pragma once
// Test helpers: child processes with a time limit, temporary folders, and the
// python websocket client (ws_client.py) as a real peer.

#include <json/json.h>

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace wstest {

struct ProcResult {
    int exitCode = -1;  // -1 when it did not exit normally
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Makes a fresh folder under TMPDIR (or /tmp); removed by removeTree.
std::string makeTempDir(const std::string& stem);
void removeTree(const std::string& path);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, unsigned mode = 0644);

// A child started without a shell; standard output and error go to files.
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
    int m_outPipe = -1;
    std::string m_dir;
    int m_exitCode = -1;
    int m_signal = 0;
};

ProcResult run(const std::vector<std::string>& argv, std::chrono::milliseconds bound,
               const std::vector<std::string>& env = {});

// Runs ws_client.py with the URL, options and actions; each output line is
// one event object ("ev": open, recv, closed, status, error, timeout).
std::vector<Json::Value> wsClient(const std::vector<std::string>& args,
                                  std::chrono::milliseconds bound = std::chrono::milliseconds(20000));
std::vector<Json::Value> parseEvents(const std::string& lines);
// The texts of the "recv" events, in order.
std::vector<std::string> received(const std::vector<Json::Value>& events);
// The "ev" of the last event, and its code where it has one.
std::string lastEvent(const std::vector<Json::Value>& events, int* code = nullptr);

std::string clientScript();

// Resident size of this process in KiB: now, and the peak since the last
// resetResidentPeak (or the start).
long residentKiB();
long residentPeakKiB();
void resetResidentPeak();
// False in sanitizer builds, whose shadow memory and quarantine of freed
// blocks make resident sizes say nothing about the code's own holdings.
bool residentSizeIsMeaningful();

// A websocket client on a plain blocking socket, for what a library client
// will not do: never read, never answer a close, send a text frame that is
// not UTF-8, send any headers.
class RawWsClient {
public:
    RawWsClient() = default;
    ~RawWsClient();
    RawWsClient(const RawWsClient&) = delete;
    RawWsClient& operator=(const RawWsClient&) = delete;

    // Connects to 127.0.0.1:port (receive buffer of that size when not 0),
    // sends the upgrade request with the extra header lines and reads the
    // response head; true on 101.
    bool open(int port, const std::vector<std::string>& headerLines = {}, int receiveBuffer = 0);
    const std::string& responseHead() const { return m_head; }
    // One masked frame with this op code (1 text, 2 binary, 8 close).
    bool sendFrame(unsigned opcode, const std::string& payload);
    // The next whole frame; false at the time limit or the end of the stream.
    bool readFrame(unsigned& opcode, std::string& payload, std::chrono::milliseconds bound);
    // The status of a close frame's payload.
    static int closeCode(const std::string& payload);
    void close();
    int fd() const { return m_fd; }

private:
    bool readExact(char* out, size_t n, std::chrono::steady_clock::time_point deadline);
    int m_fd = -1;
    std::string m_head;
};

}  // namespace wstest
