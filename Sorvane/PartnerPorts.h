#pragma once
// What this side knows of the partner's ends for its direct routes and file
// transfers: its LAN address (from its core message), its direct listener's
// ports, what it supports and its FTP port (from its ports message, the ports
// again from each direct request it sends), and its version date. The
// partner is outside input: every reader checks what it keeps.
//
// Threads: owned by the controller's loop; partneridentityid alone is also
// read by the direct legs accepted on the network loop.

#include <atomic>
#include <string>

struct PartnerPorts {
    // The ports message. The partner's word on TLS is kept unless sslWithSet,
    // when this side's own TLS setting (ownSsl) decides; returns that word.
    bool readPorts(const std::string& text, bool sslWithSet, bool ownSsl);
    // The core message's text: the partner's LAN address, or empty.
    void readCore(const std::string& text);
    // A version date is eight digits; anything that does not fit an int
    // leaves the partner's date unknown (0).
    void readVersionDate(unsigned long lParam);
    // A direct request of the partner's: the port of the route it asks for,
    // and the identity and TLS of its listener.
    void takeDirectRequest(bool forUpnp, int port, int identity, bool ssl);

    std::string partnerlocalip;
    int partnerlocalport = 0;
    int partnerpublicport = 0;
    std::atomic<int> partneridentityid{0};
    int partnersupportupnp = 0;
    int partnersupportdirect = 0;
    int partnerfileport = 0;
    bool partnerlocalssl = false;
    int partnerVersionDate = 0;
};
