#pragma once
// Who may join a session through the direct listener. The listener faces the
// network, so a leg accepted there is joined only when its handshake names a
// controller that is waiting for exactly that pair at that moment and carries
// the digest of that controller's session identifier; one wait admits one
// leg. The connecting side checks the reply it gets the same way.

#include "direct_conn_key.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class direct_accept_guard {
public:
    struct Claim {
        int controllerId = 0;
        std::wstring identifier;
        std::string tag;
        bool forUpnp = false;
        unsigned my_pairid = 0;
        unsigned partner_pairid = 0;
    };

    // Waits beyond this many are refused, the oldest first.
    static constexpr size_t kMaxWaits = 256;

    direct_accept_guard() = default;
    ~direct_accept_guard();
    direct_accept_guard(const direct_accept_guard&) = delete;
    direct_accept_guard& operator=(const direct_accept_guard&) = delete;

    // The controller listens for the partner's leg of its pair my_pairid.
    void expect(int controllerId, const std::wstring& identifier, const std::string& tag, unsigned my_pairid);
    // The controller no longer waits (the attempt ended, or it went away).
    void cancel(int controllerId, unsigned my_pairid);
    void cancelAll(int controllerId);
    size_t waiting() const;

    // For a leg accepted by the listener: true once for a matching wait,
    // which it consumes. packet: the 78 bytes received.
    bool claim(const char* packet, size_t length, Claim& out);

    // For a connecting leg: the reply names our controller (controllerId < 0:
    // not known to the caller), our pair and our session.
    static bool checkReply(const char* packet, size_t length, const std::wstring& identifier, int controllerId,
                           unsigned my_pairid, unsigned partner_pairid);
    static bool checkReply(const direct_conn_key& key, const std::wstring& identifier, int controllerId,
                           unsigned my_pairid, unsigned partner_pairid);

    // Reads a whole direct handshake packet; false when it is not one.
    static bool parse(const char* packet, size_t length, direct_conn_key& key);
    static std::string digestOf(const std::wstring& identifier);

private:
    struct Wait {
        std::wstring identifier;
        std::string tag;
        unsigned long long order = 0;
    };
    using WaitKey = std::pair<int, unsigned>;

    mutable std::mutex m_mutex;
    std::map<WaitKey, Wait> m_waits;
    unsigned long long m_nextOrder = 0;
};
