// Forwarding throughput of proxied data channels: a relay pair of ours (an
// accepted local leg joined to a remote leg that did its 78-byte handshake)
// against socat -b16384 doing the same hop (accept on loopback, connect on),
// and against a bare copy loop (plain only): one thread per direction, each
// a blocking 16 KiB read and write. A source writes N bytes into each
// channel; a sink at the far end counts them; the figure is all bytes over
// the time until the last sink has them. The contenders run in turns, the
// order reversed every other run.
//
// relay_bench [--bytes N] [--runs R] [--channels C] [--tls CERTDIR] [--only ours|socat|copy]
// CERTDIR holds ca.pem, server.pem and server.key (tests/support/make-test-certs.sh).

#include "IOServicePool.h"
#include "controller_calls.h"
#include "controller_report.h"
#include "local_relay_connection.h"
#include "local_relay_pair.h"
#include "tls_client_context.h"
#include "util.h"

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Handed to posix_spawnp so that socat inherits this environment; POSIX leaves the declaration to
// the program.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

struct Options {
    uint64_t bytes = 1ull << 30;
    int runs = 5;
    int channels = 1;
    std::string certDir;  // empty: plain
    std::string only;     // "ours", "socat" or "copy": that one alone (for profiling)
};

// Binds to port 0 so that the kernel picks a free port, then reads the choice back into port. The
// caller owns the returned descriptor.
int listenLoopback(int& port) {
    // Close-on-exec keeps the socket out of the socat children, where an inherited copy would hold
    // it open.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd, 16);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Returns a connected socket owned by the caller, or -1 after the last attempt. Each attempt uses
// a new socket, since one whose connect failed cannot be relied on for another, and is followed by
// a 10 ms pause.
int connectLoopback(int port, int attempts = 1) {
    for (int i = 0; i < attempts; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Takes over fd: closing it at the end is what tells the channel that no more data follows.
void sendBytes(int fd, uint64_t n) {
    std::vector<char> chunk(256 * 1024, 'x');
    uint64_t sent = 0;
    while (sent < n) {
        // The last chunk is cut to what is left: 600000 bytes go as 262144, 262144 and 75712 if
        // each send takes all it is offered. A shorter send just advances by w. MSG_NOSIGNAL turns
        // a closed peer into an error return.
        ssize_t w = send(fd, chunk.data(), std::min<uint64_t>(chunk.size(), n - sent), MSG_NOSIGNAL);
        if (w <= 0) {
            break;
        }
        sent += static_cast<uint64_t>(w);
    }
    close(fd);
}

// The far end of one channel: optionally TLS and the 78-byte handshake of a
// relay server, then counts bytes until it has n.
class Sink {
public:
    Sink(boost::asio::ssl::context* server, bool handshake, uint64_t n)
        : m_server(server), m_handshake(handshake), m_n(n) {
        m_fd = listenLoopback(m_port);
        // Started in the body and not in the initializer list, because run uses the mutex and the
        // condition variable, which are declared after m_thread.
        m_thread = std::thread([this] { run(); });
    }
    ~Sink() {
        // Returns only when the accepted connection has ended, so the sending side must be closed
        // before a sink is destroyed.
        m_thread.join();
        close(m_fd);
    }
    int port() const { return m_port; }
    Clock::time_point done() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The flag covers the case where the sink finished before anyone waited and the
        // notification is already past.
        m_cv.wait(lock, [this] { return m_finished; });
        return m_end;
    }

private:
    // One body for the plain socket and the TLS stream, so both are counted in the same way.
    template <typename Stream>
    void count(Stream& stream) {
        std::vector<char> buf(256 * 1024);
        boost::system::error_code ec;
        if (m_handshake) {
            char packet[78];
            // Waits for the full 78 bytes and sends the same packet back as the answer. They are
            // not part of the counted bytes.
            boost::asio::read(stream, boost::asio::buffer(packet), ec);
            boost::asio::write(stream, boost::asio::buffer(packet), ec);
        }
        uint64_t got = 0;
        while (!ec && got < m_n) {
            // Asks for no more than is missing, so the count ends exactly at m_n: with 300000
            // expected and 262144 received, the next read takes at most 37856.
            got += stream.read_some(boost::asio::buffer(buf.data(), std::min<uint64_t>(buf.size(), m_n - got)), ec);
        }
        // Reached after a read error too, so done() does not wait forever on a broken channel.
        finish();
        while (!ec) {
            stream.read_some(boost::asio::buffer(buf), ec);  // until the channel ends
        }
    }
    void run() {
        boost::asio::io_context io;
        tcp::socket sock(io);
        int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        sock.assign(tcp::v4(), fd);
        if (m_server) {
            // The stream only refers to sock, which therefore has to be declared first and outlive
            // it.
            boost::asio::ssl::stream<tcp::socket&> tls(sock, *m_server);
            boost::system::error_code ec;
            tls.handshake(boost::asio::ssl::stream_base::server, ec);
            count(tls);
        } else {
            count(sock);
        }
    }
    void finish() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // End time and flag change under one lock, so a waiter that sees the flag also sees the
        // time.
        m_end = Clock::now();
        m_finished = true;
        m_cv.notify_all();
    }

    boost::asio::ssl::context* m_server;
    bool m_handshake;
    uint64_t m_n;
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_finished = false;
    Clock::time_point m_end;
};

// Counts the 2005 reports of the pairs, to know when their remote legs are up.
class ReadyCount {
public:
    ReadyCount() {
        // The sink holds a bare this pointer, which is why the destructor removes it again.
        setControllerReportSink([this](const std::wstring&, const ControllerReport& report) {
            if (report.code == 2005) {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_ready;
                m_cv.notify_all();
            }
            return true;
        });
    }
    ~ReadyCount() { setControllerReportSink(nullptr); }
    void waitFor(int n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_ready >= n; });
        // Subtracts instead of clearing, so each run uses up just its own reports and the counter
        // can serve the next one.
        m_ready -= n;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_ready = 0;
};

double megabytesPerSecond(uint64_t bytes, Clock::time_point start, Clock::time_point end) {
    // Decimal megabytes: 1073741824 bytes in 2 seconds give 536.9.
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(end - start).count();
}

// Sends the bytes of every channel at once; MB/s until the last sink has all.
double pushThrough(const Options& o, const std::vector<int>& sources, std::vector<std::unique_ptr<Sink>>& sinks) {
    // Taken before the sender threads exist, so their start is part of the measured time.
    const auto start = Clock::now();
    std::vector<std::thread> senders;
    for (int fd : sources) {
        senders.emplace_back(sendBytes, fd, o.bytes);
    }
    Clock::time_point end;
    for (auto& sink : sinks) {
        // The default time point is the clock's epoch, so the first sink replaces it and the
        // latest finish remains, whatever order the sinks end in.
        end = std::max(end, sink->done());
    }
    for (auto& t : senders) {
        t.join();
    }
    sinks.clear();  // each waits until its channel has ended
    return megabytesPerSecond(o.bytes * o.channels, start, end);
}

// Builds each channel from its far end: sink, remote leg to the sink, then local leg and source.
// Connecting and the handshakes are over before pushThrough starts its clock.
double runOurs(const Options& o, IOServicePool& loop, ReadyCount& ready, boost::asio::ssl::context* server) {
    std::vector<std::unique_ptr<Sink>> sinks;
    std::vector<LocalRelayPairPtr> pairs;
    for (int i = 0; i < o.channels; ++i) {
        sinks.emplace_back(new Sink(server, true, o.bytes));
        auto pair = std::make_shared<local_relay_pair>(loop.getIoService(), nullptr, 1, 0);
        pair->setIdentifier(L"bench");
        // The channel index goes into the key, so the channels of one run do not share it.
        std::string key = util::makeRelayKey(L"bench", i, true);
        pair->startRemote("127.0.0.1", sinks.back()->port(), util::makeHandshakePacket(1, key, "800000000", false, false),
                          server != nullptr);
        pairs.push_back(pair);
    }
    // Waits for one report per channel, so no source connects while a remote leg is still in its
    // handshake.
    ready.waitFor(o.channels);
    std::vector<int> sources;
    for (auto& pair : pairs) {
        // Called with port 0; the port to connect to is read from m_nLocalPort afterwards, so this
        // has to come before connectLoopback.
        pair->startLocal("127.0.0.1", 0, true);
        sources.push_back(connectLoopback(pair->m_nLocalPort));
    }
    return pushThrough(o, sources, sinks);
}

// The same hop with one socat process per channel. The sinks expect no handshake here, because
// socat forwards the bytes as they are and nothing would send the packet.
double runSocat(const Options& o, boost::asio::ssl::context* server) {
    std::vector<std::unique_ptr<Sink>> sinks;
    std::vector<pid_t> socats;
    std::vector<int> ports;
    for (int i = 0; i < o.channels; ++i) {
        sinks.emplace_back(new Sink(server, false, o.bytes));
        int port = 0;
        // Opened and closed at once just to learn a free port number, which socat then listens on.
        close(listenLoopback(port));
        ports.push_back(port);
        std::string from = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,nodelay";
        // With TLS on, socat encrypts the far side itself and checks the sink's certificate
        // against the same ca.pem as our client context.
        std::string to = server ? "OPENSSL:127.0.0.1:" + std::to_string(sinks.back()->port()) + ",cafile=" +
                                      o.certDir + "/ca.pem,nodelay"
                                : "TCP:127.0.0.1:" + std::to_string(sinks.back()->port()) + ",nodelay";
        std::vector<std::string> args = {"socat", "-b16384", from, to};
        std::vector<char*> argv;
        for (auto& a : args) {
            // argv points into the strings of args, so args must stay unchanged until the spawn
            // call has returned.
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ);
        socats.push_back(pid);
    }
    std::vector<int> sources;
    for (int port : ports) {
        // socat needs a moment before it listens; 500 attempts with 10 ms pauses allow it about 5
        // seconds.
        sources.push_back(connectLoopback(port, 500));
    }
    const double figure = pushThrough(o, sources, sinks);
    for (pid_t pid : socats) {
        // By now the channels have ended, which lets each socat exit; collecting it here leaves no
        // zombie behind for the next run.
        waitpid(pid, nullptr, 0);
    }
    return figure;
}

// The bare floor: per channel, one thread per direction copying with a
// blocking 16 KiB read and a blocking write of all of it.
class CopyLoop {
public:
    CopyLoop(int listenFd, int sinkPort) : m_listenFd(listenFd), m_sinkPort(sinkPort) {
        m_thread = std::thread([this] { run(); });
    }
    ~CopyLoop() {
        m_thread.join();
        close(m_listenFd);
    }

private:
    static void copy(int from, int to) {
        std::vector<char> buf(16384);
        for (;;) {
            ssize_t n = read(from, buf.data(), buf.size());
            if (n <= 0) {
                break;
            }
            for (ssize_t done = 0; done < n;) {
                ssize_t w = send(to, buf.data() + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0) {
                    return;
                }
                done += w;
            }
        }
        shutdown(to, SHUT_WR);
    }
    void run() {
        int source = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        int sink = connectLoopback(m_sinkPort);
        int one = 1;
        setsockopt(source, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        setsockopt(sink, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::thread back([&] { copy(sink, source); });
        copy(source, sink);
        back.join();
        close(source);
        close(sink);
    }

    int m_listenFd;
    int m_sinkPort;
    std::thread m_thread;
};

double runCopyLoop(const Options& o) {
    std::vector<std::unique_ptr<Sink>> sinks;
    std::vector<std::unique_ptr<CopyLoop>> loops;
    std::vector<int> sources;
    for (int i = 0; i < o.channels; ++i) {
        sinks.emplace_back(new Sink(nullptr, false, o.bytes));
        int port = 0;
        int listenFd = listenLoopback(port);
        loops.emplace_back(new CopyLoop(listenFd, sinks.back()->port()));
        sources.push_back(connectLoopback(port));
    }
    const double figure = pushThrough(o, sources, sinks);
    loops.clear();
    return figure;
}

void summary(const char* name, std::vector<double> values) {
    // Sorts its own copy, so the caller's run order stays. The median is the element at size/2:
    // the third of five values, or the upper middle one, again the third, of four. At least one
    // value is needed.
    std::sort(values.begin(), values.end());
    std::printf("%-12s min %9.1f  median %9.1f  max %9.1f\n", name, values.front(), values[values.size() / 2],
                values.back());
}

void ratioSummary(const char* name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("%-12s min %9.2f  median %9.2f  max %9.2f\n", name, values.front(), values[values.size() / 2],
                values.back());
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--bytes") o.bytes = std::stoull(argv[i + 1]);
        if (flag == "--runs") o.runs = std::stoi(argv[i + 1]);
        if (flag == "--channels") o.channels = std::stoi(argv[i + 1]);
        if (flag == "--tls") o.certDir = argv[i + 1];
        if (flag == "--only") o.only = argv[i + 1];
    }
    std::signal(SIGPIPE, SIG_IGN);
    IOServicePool loop(1);
    loop.start();
    ReadyCount ready;

    std::unique_ptr<boost::asio::ssl::context> server;
    std::shared_ptr<boost::asio::ssl::context> client;
    if (!o.certDir.empty()) {
        server.reset(new boost::asio::ssl::context(boost::asio::ssl::context::tls_server));
        server->use_certificate_chain_file(o.certDir + "/server.pem");
        server->use_private_key_file(o.certDir + "/server.key", boost::asio::ssl::context::pem);
        client = makeClientTlsContext(o.certDir + "/ca.pem");
        setDataTlsContextSource([client](const std::string&, bool force) { return force ? client.get() : nullptr; });
    }

    if (!o.only.empty()) {
        for (int r = 0; r < o.runs; ++r) {
            double figure = o.only == "ours"    ? runOurs(o, loop, ready, server.get())
                            : o.only == "socat" ? runSocat(o, server.get())
                                                : runCopyLoop(o);
            std::printf("run %d: %s %.1f MB/s\n", r + 1, o.only.c_str(), figure);
        }
        setDataTlsContextSource(nullptr);
        loop.stopAndJoin();
        return 0;
    }
    const bool withCopyLoop = o.certDir.empty();
    std::vector<double> ours, socat, copyLoop, ratio, ratioCopy;
    for (int r = 0; r < o.runs; ++r) {
        double a = 0, b = 0, c = 0;
        if (r % 2 == 0) {
            a = runOurs(o, loop, ready, server.get());
            b = runSocat(o, server.get());
            if (withCopyLoop) c = runCopyLoop(o);
        } else {
            if (withCopyLoop) c = runCopyLoop(o);
            b = runSocat(o, server.get());
            a = runOurs(o, loop, ready, server.get());
        }
        std::printf("run %d (%s first): ours %.1f MB/s, socat %.1f MB/s, ratio %.2f", r + 1,
                    r % 2 == 0 ? "ours" : "floors", a, b, a / b);
        if (withCopyLoop) {
            std::printf("; copy loop %.1f MB/s, ratio %.2f", c, a / c);
            copyLoop.push_back(c);
            ratioCopy.push_back(a / c);
        }
        std::printf("\n");
        std::fflush(stdout);
        ours.push_back(a);
        socat.push_back(b);
        ratio.push_back(a / b);
    }
    std::printf("%s, %d channel(s), %llu bytes each, %d runs (MB/s; ratios ours/socat, ours/copy loop)\n",
                o.certDir.empty() ? "plain" : "TLS", o.channels, static_cast<unsigned long long>(o.bytes), o.runs);
    summary("ours", ours);
    summary("socat", socat);
    if (withCopyLoop) {
        summary("copy loop", copyLoop);
    }
    ratioSummary("ours/socat", ratio);
    if (withCopyLoop) {
        ratioSummary("ours/copy", ratioCopy);
    }
    setDataTlsContextSource(nullptr);
    loop.stopAndJoin();
    return 0;
}
