#include "log_rate_bound.h"

#include <chrono>

namespace {

const uint64_t kWindowMs = 1000;

uint64_t steadyMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

log_rate_bound::log_rate_bound(unsigned perSecond, Clock clock)
    : m_perSecond(perSecond), m_clock(clock ? std::move(clock) : Clock(steadyMs)) {}

void log_rate_bound::collect(uint64_t now, std::vector<Summary>& summaries) {
    for (auto& entry : m_windows) {
        Window& w = entry.second;
        if (w.left_out != 0 && now - w.start >= kWindowMs) {
            summaries.push_back({entry.first, w.left_out});
            w.left_out = 0;
        }
    }
}

bool log_rate_bound::admit(unsigned kind, std::vector<Summary>& summaries) {
    const uint64_t now = m_clock();
    collect(now, summaries);
    if (m_windows.count(kind) == 0 && m_windows.size() >= kMaxKinds) kind = kSharedKind;
    auto inserted = m_windows.emplace(kind, Window());
    Window& w = inserted.first->second;
    if (inserted.second || now - w.start >= kWindowMs) {
        w.start = now;
        w.written = 0;
    }
    if (w.written < m_perSecond) {
        ++w.written;
        return true;
    }
    ++w.left_out;
    return false;
}
