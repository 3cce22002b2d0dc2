#pragma once
// The relay server's settings for one session, as its settings message (the
// answer to the command connection's handshake) carries them: the routes and
// transfers it allows, its reconnection policy and what it saw of both ends'
// addresses. Every message replaces all of them.
//
// Threads: owned by the controller's loop, which reads the message and every
// field; forbidrecord alone is also read by the page's recording calls on
// other threads.

#include <atomic>
#include <string>

struct RelaySettings {
    // Fills every field from the message's key=value text; a missing key, a
    // number that does not fit or an address that is none reads as unset.
    void read(const std::string& text);

    // The relay mode the sibling programs are started with; the relay server
    // names no other.
    int relaymode = 1;
    std::string mypublicip;
    std::string partnerpublicip;
    std::string mylocalip;
    bool forbidupnp = false;
    bool forbiddirect = false;
    bool forcetransferssl = false;
    // The direct legs' TLS follows this side's setting, not the partner's word.
    bool directsslwithset = false;
    bool enablereconnect = false;
    int reconnecttimes = 0;
    int reconnectinterval = 0;
    int enablefiletransfer = 0;
    std::atomic<bool> forbidrecord{false};
    // Put before the partner's name in the viewer's title.
    std::wstring m_strTitlePrefix;
    // "address|port|" entries of the relay servers this session may use; empty: any.
    std::string m_strAuthList;
};
