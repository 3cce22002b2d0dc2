#pragma once
// Test helpers: the python websocket client (ws_client.py) as a real peer,
// a raw websocket client and this process's resident size; with them the
// shared child processes and temporary folders.

#include "child_process.h"
#include "test_files.h"

#include <json/json.h>

#include <chrono>
#include <string>
#include <vector>

namespace wstest {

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
