#pragma once
// Host name lookups whose wait has a bound. The system's resolver cannot be
// cancelled: each lookup runs on a thread of its own that holds everything it
// touches, the caller stops waiting at its bound, and the thread ends
// whenever the resolver gives up. Lookups of one name that overlap share one
// thread, and both the lookups running and the callers waiting are capped, so
// a name server that never answers costs a few threads, not one per request.

#include <chrono>
#include <cstddef>
#include <string>

class DomainLookup {
public:
    enum class Outcome { Resolved, NotFound, TimedOut, Busy };

    // The first IPv4 address of the name, as dotted text. An address literal
    // is answered at once. Busy: too many lookups run or wait already.
    static Outcome resolveV4(const std::string& name, std::string& ip, std::chrono::milliseconds bound);

    static const std::size_t kMaxRunning = 8;
    static const std::size_t kMaxWaiting = 4;
};
