#pragma once
// A bound on the log records that outside input causes. Per kind of record,
// the first few of each second are written and the rest only counted; once
// that second has passed, the count is handed back once for a single summary
// record. The log then grows with the kinds and the seconds in which they
// come, not with the sender's rate.
//
// Threads: one owner; not locked.

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class log_rate_bound {
public:
    using Clock = std::function<uint64_t()>;  // milliseconds, never going back

    static constexpr unsigned kDefaultPerSecond = 5;
    // Kinds beyond this many share one count: the kinds come from outside too.
    static constexpr std::size_t kMaxKinds = 64;
    static constexpr unsigned kSharedKind = 0;

    struct Summary {
        unsigned kind;
        uint64_t left_out;
    };

    // clock: empty takes a steady clock.
    explicit log_rate_bound(unsigned perSecond = kDefaultPerSecond, Clock clock = Clock());

    // Whether a record of this kind may be written now. The counts of kinds
    // whose second has passed are appended to summaries, each once.
    bool admit(unsigned kind, std::vector<Summary>& summaries);
    // The counts of kinds whose second has passed, each once: called now and
    // then, so that a flood that stopped still ends in its summary.
    void due(std::vector<Summary>& summaries) { collect(m_clock(), summaries); }

private:
    struct Window {
        uint64_t start = 0;
        unsigned written = 0;
        uint64_t left_out = 0;
    };

    void collect(uint64_t now, std::vector<Summary>& summaries);

    const unsigned m_perSecond;
    Clock m_clock;
    std::map<unsigned, Window> m_windows;
};
