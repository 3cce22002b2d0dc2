#pragma once
// The messages two controllers exchange over the command connection, as the
// command code of a frame (CommunicateBase::notifyWrapperMessage on
// receipt). Three reach a controller by another way and never from the
// partner: 8037 is made from the relay server's handshake reply, 8043 comes
// from the session's own recorder, and the heartbeat 7999 is dropped.

enum eWrapperMessage {
    UM_PARTNER_BOTH_READY = 7996,
    UM_DRIVER_READY = 7997,
    UM_NOTICE_DATA_CONN = 7998,
    UM_HEARTBEAT = 7999,
    UM_REMOTEVIEWERSTOPPED = 8005,
    UM_REMOTESERVERSTOPPED = 8006,
    UM_STOP_BY_VIEWER = 8020,
    UM_STOP_BY_SERVER = 8021,
    UM_CLOSE_CONNECT = 8029,
    UM_NOTICE_REMTOTE_CORE = 8035,
    UM_NOTICE_PUBLICIP = 8037,
    UM_NOTICE_PARTNERPORT = 8038,
    UM_NOTICE_INNER_TCPCONN = 8039,
    UM_NOTICE_PUBLICIP_TCPCONN = 8040,
    UM_DIRECT_CONN_RESULT = 8041,
    UM_NOTICE_STARTCORE_FROM_DIRECT = 8042,
    UM_RECORD_STATE = 8043,
    UM_CONTROL_TYPE = 8044,
    UM_CONTROL_TYPE_CHANGED = 8045,
    UM_COMMON_PAIR = 8046,
    UM_COMMON_PAIR_ANSWER = 8047,
    UM_VERSION_DATE = 8048,
};

// Whether a command code lies in the range of these messages (not every
// code in it has a meaning). Codes outside it are counted together in the
// bounds on log records, so a partner cannot open one bound per code.
inline bool isWrapperMessageRange(unsigned code) {
    return code >= UM_PARTNER_BOTH_READY && code <= UM_VERSION_DATE;
}
