#pragma once
// The data-channel events that the legs and pairs report to their controller
// (CommunicateBase::notifyDataNetEvent). 2006 and 2008 have no name in the
// logs; the names here are only for the code.

enum eDataNetEvent : unsigned {
    DATA_EVENT_REMOTE_CONNECT_FAILED = 2001,
    DATA_EVENT_LOCAL_CONNECT_FAILED = 2002,
    DATA_EVENT_CONNECT_DISCONNECTED = 2003,
    DATA_EVENT_CONNECT_TIMEOUT = 2004,
    DATA_EVENT_WAIT_LOCAL = 2005,
    DATA_EVENT_LOCAL_LISTEN_FAILED = 2006,
    DATA_EVENT_DIRECT_WAIT_LOCAL = 2007,
    DATA_EVENT_PROXY_STARTED = 2008,
};
