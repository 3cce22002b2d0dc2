#pragma once
// Loopback ports for the tests.

namespace testkit {

// A TCP socket bound (and, if asked, listening) on 127.0.0.1 with a port the
// system chose. While it is held no one else can bind the port, which a test
// of a taken port needs; released, the port is only likely to stay free.
struct HeldPort {
    int fd = -1;
    int port = 0;
    explicit HeldPort(bool listening);
    ~HeldPort() { release(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    void release();
};

// A port that was free a moment ago. Another test may take it before the
// code under test binds it, so a caller that can tell such a loss from a
// failure retries with a new one.
int freePort();

}  // namespace testkit
