#include "ViewingTimeouts.h"

namespace {

// A limit in seconds as milliseconds. The page may give any number: one whose
// milliseconds do not fit stays the longest wait rather than wrapping round
// to a few milliseconds (a negative one reads as unsigned, so never as well).
uint64_t limitMs(int64_t seconds) {
    const uint64_t s = static_cast<uint64_t>(seconds);
    return s > UINT64_MAX / 1000 ? UINT64_MAX : s * 1000;
}

}  // namespace

void ViewingTimeouts::setMaxRemoteSeconds(int64_t seconds, uint64_t now) {
    m_nInactiveBaseMs = now;
    m_nRemoteBaseMs = now;
    m_nMaxRemoteSeconds = seconds;
    if (seconds == 0) currtimeouttype = eTimeoutNone;
}

void ViewingTimeouts::setMaxInactiveSeconds(int64_t seconds) {
    m_nMaxInActiveSeconds = seconds;
    if (seconds == 0) currtimeouttype = eTimeoutNone;
}

void ViewingTimeouts::continueAfter(int type, uint64_t now) {
    if (type == eTimeoutInactive) m_nInactiveBaseMs = now;
    if (type == eTimeoutSessionLength) m_nRemoteBaseMs = now;
    currtimeouttype = eTimeoutNone;
}

void ViewingTimeouts::restart(uint64_t now) {
    currtimeouttype = eTimeoutNone;
    m_nTimeoutNoticeMs = 0;
    m_nInactiveBaseMs = now;
    m_nRemoteBaseMs = now;
}

void ViewingTimeouts::viewerShowing(uint64_t now) {
    m_nInactiveBaseMs = now;
    currtimeouttype = eTimeoutNone;
}

ViewingTimeouts::Verdict ViewingTimeouts::check(uint64_t now, const PumpReadings& pump) {
    if (currtimeouttype != eTimeoutNone) {
        Verdict waiting;
        if (now - m_nTimeoutNoticeMs > limitMs(m_nNoticeInterval)) {
            waiting.action = Action::Disconnect;
            waiting.type = currtimeouttype;
        }
        return waiting;
    }
    if (m_nMaxInActiveSeconds != 0) {
        const uint64_t limit = limitMs(m_nMaxInActiveSeconds);
        if (m_nInactiveBaseMs == 0) m_nInactiveBaseMs = now;
        if (pump.active) {
            m_nInactiveBaseMs = now;
        } else if (now > m_nInactiveBaseMs && now - m_nInactiveBaseMs > limit) {
            return raise(eTimeoutInactive, 1, now, m_nInactiveBaseMs, limit);
        }
        if (now > pump.lastInputAt && now - pump.lastInputAt > limit) {
            return raise(eTimeoutInactive, 2, now, pump.lastInputAt, limit);
        }
    }
    if (m_nMaxRemoteSeconds != 0) {
        const uint64_t limit = limitMs(m_nMaxRemoteSeconds);
        if (now - m_nRemoteBaseMs > limit) return raise(eTimeoutSessionLength, 0, now, m_nRemoteBaseMs, limit);
    }
    return Verdict();
}

ViewingTimeouts::Verdict ViewingTimeouts::raise(int type, int inactiveFlag, uint64_t now, uint64_t since,
                                                uint64_t limit) {
    currtimeouttype = type;
    m_nTimeoutNoticeMs = now;
    Verdict raised;
    raised.action = Action::Raise;
    raised.type = type;
    raised.inactiveFlag = inactiveFlag;
    raised.since = since;
    raised.limit = limit;
    return raised;
}
