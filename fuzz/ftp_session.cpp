// A whole FTP control session fed with the fuzzer's lines after a login, over
// loopback, in a scratch tree. The session must end once the client has gone
// (no hang), and nothing beside the account's root may change whatever the
// commands name.
#include "fuzz_check.h"

#include "FtpSession.h"
#include "UserDatabase.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <array>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

namespace {

// A temporary tree with two siblings: root, which is handed to the FTP account, and outside, which
// holds one known file. A command that gets out of root shows up as a change in outside or as an
// extra entry in base.
struct Scratch {
    fs::path base;
    fs::path root;
    fs::path outside;

    Scratch() {
        // mkdtemp overwrites the X's in place, so this must be a writable array, and base can be
        // read from it only after the call.
        char pattern[] = "/tmp/kr-fuzz-ftp-XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern) != nullptr);
        base = pattern;
        root = base / "root";
        outside = base / "outside";
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    // The same small tree before every input.
    void reset() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
        fs::remove_all(outside, ignored);
        fs::create_directories(root / "d" / "e");
        fs::create_directories(outside);
        std::ofstream(root / "a.txt") << "a";
        std::ofstream(root / "d" / "b.txt") << "b";
        std::ofstream(outside / "keep") << "keep";
    }

    // Also false when root itself has been replaced by a symlink, or removed, since the entry
    // count under base then falls short.
    bool outsideUntouched() const {
        std::error_code ec;
        if (fs::directory_entry(base / "root", ec).is_symlink()) return false;
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(outside, ec)) {
            ++entries;
            if (entry.path().filename() != "keep") return false;
        }
        std::size_t besideRoot = 0;
        for (const auto& entry : fs::directory_iterator(base, ec)) {
            (void)entry;
            ++besideRoot;
        }
        // The count of 2 is root plus outside, and 4 is the length of the text "keep", so an
        // overwrite of equal length is not noticed.
        return !ec && entries == 1 && besideRoot == 2 && fs::file_size(outside / "keep", ec) == 4;
    }
};

Scratch* g_scratch = nullptr;
std::shared_ptr<UserDatabase> g_users;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The session narrates every command on standard output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    g_scratch = new Scratch();
    // Runs on a normal exit only; abort skips atexit handlers, so a failed check leaves its tree
    // on disk.
    std::atexit([] { delete g_scratch; });
    g_users = std::make_shared<UserDatabase>();
    // One account serves all inputs because reset rebuilds the tree at the same path.
    g_users->addUser("anonymous", "pw", g_scratch->root.string(), FtpAccessAll);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_scratch->reset();
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, which connect reads back through local_endpoint.
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());

    bool ended = false;
    FtpSessionSettings settings;
    settings.dataConnectTimeout = std::chrono::milliseconds(20);
    auto session = std::make_shared<FtpSession>(io, g_users, [&ended] { ended = true; },
                                                std::make_shared<FtpBusyFiles>(), settings);
    acceptor.accept(session->controlSocket());
    acceptor.close();
    session->start();
    // From here the session lives only through references held elsewhere, such as by its own
    // pending work.
    session.reset();

    std::string lines = "USER anonymous\r\nPASS pw\r\n";
    lines.append(reinterpret_cast<const char*>(data), size);
    lines += "\r\n";
    boost::asio::write(client, boost::asio::buffer(lines));
    // Closing just the sending half gives the server an end of input while replies can still
    // arrive.
    client.shutdown(tcp::socket::shutdown_send);

    // Replies are read and dropped until the server closes.
    auto replies = std::make_shared<std::array<char, 4096>>();
    std::function<void()> readReplies = [&] {
        client.async_read_some(boost::asio::buffer(*replies), [&](const boost::system::error_code& ec, std::size_t) {
            if (!ec) readReplies();
        });
    };
    readReplies();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ended && std::chrono::steady_clock::now() < end) {
        io.run_for(std::chrono::milliseconds(50));
        // run_for leaves the context stopped when it runs out of work, and without restart the
        // next call would return at once.
        io.restart();
    }
    FUZZ_CHECK(ended);
    client.close();
    // Lets the cancelled read finish while the locals its handler captured by reference still
    // exist.
    io.run_for(std::chrono::milliseconds(1));
    FUZZ_CHECK(g_scratch->outsideUntouched());
    return 0;
}
