#pragma once
// The events that the command connection reports to its controller
// (CommunicateBase::notifyCmdNetEvent), always with lParam 0 and an empty
// text. A failed connect (1002) and an idle time-out before the handshake
// finished (1004) are each followed by 1005; 1003 is never posted, and the
// controller treats it as 1005.

enum eCmdNetEvent {
    eCmdNetHandshakeFinished = 1001,
    eCmdNetConnectFailed = 1002,
    eCmdNetClosedQuiet = 1003,
    eCmdNetIdleTimeout = 1004,
    eCmdNetClosed = 1005,
};
