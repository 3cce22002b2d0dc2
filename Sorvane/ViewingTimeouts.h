#pragma once
// The viewing side's time-outs of one session: the longest session and the
// longest inactivity the page allows, and the wait after the time-out's
// notice before the session ends (0: it ends at once). The check depends
// only on the clock reading and the message pump's readings it is given, so
// that the controller's per-second check only gathers them and acts on what
// it answers.
//
// Threads: owned by the controller's loop.

#include "RemoteTypes.h"

#include <cstdint>

class ViewingTimeouts {
public:
    // What the message pump knows of the viewer's input at the check.
    struct PumpReadings {
        bool active = false;
        uint64_t lastInputAt = 0;
    };
    enum class Action { None, Raise, Disconnect };
    // What one check decided. A raised time-out names its type, which of the
    // inactivity's two clocks ran out (1 the inactivity base, 2 the last
    // input; 0 for the session's length), and the start and length of the
    // wait that ran out.
    struct Verdict {
        Action action = Action::None;
        int type = eTimeoutNone;
        int inactiveFlag = 0;
        uint64_t since = 0;
        uint64_t limit = 0;
    };

    // The page's settings, as SetParam gives them; now is the interval clock.
    void setMaxRemoteSeconds(int64_t seconds, uint64_t now);
    void setMaxInactiveSeconds(int64_t seconds);
    void setNoticeInterval(int64_t seconds) { m_nNoticeInterval = seconds; }
    // The page lets the session go on after a time-out of this type.
    void continueAfter(int type, uint64_t now);
    // A new session: no earlier notice waits, inactivity and length start now.
    void restart(uint64_t now);
    // The viewer shows the partner's screen: inactivity starts now.
    void viewerShowing(uint64_t now);
    // The session's length counts from now.
    void lengthFrom(uint64_t now) { m_nRemoteBaseMs = now; }

    // The per-second check of a session whose viewer window is up. A raised
    // time-out is recorded here: the next checks wait its notice interval,
    // then answer Disconnect.
    Verdict check(uint64_t now, const PumpReadings& pump);

    int64_t m_nMaxRemoteSeconds = 0;
    int64_t m_nMaxInActiveSeconds = 0;
    int64_t m_nNoticeInterval = 0;
    int currtimeouttype = eTimeoutNone;
    uint64_t m_nInactiveBaseMs = 0;
    uint64_t m_nTimeoutNoticeMs = 0;
    uint64_t m_nRemoteBaseMs = 0;

private:
    Verdict raise(int type, int inactiveFlag, uint64_t now, uint64_t since, uint64_t limit);
};
