#pragma once
// The data routes of one session: its relay pairs by id (pair 1, the main
// pair, from the start), the id the next common pair takes, the failures of
// each route kind as the driver counts them, the kind that carries the main
// pair, and the direct attempts this side may still make on the command
// connection.
//
// Threads: owned by the controller's loop.

#include "data_net_conn_state.h"

#include <map>
#include <memory>

class local_relay_pair;
using LocalRelayPairPtr = std::shared_ptr<local_relay_pair>;

struct RouteState {
    // Direct connecting legs of this side per command connection that may
    // fail or be under way (a leg that reached the partner gives its place
    // back); beyond them an attempt is refused and reported as failed.
    static constexpr int kMaxDirectAttempts = 8;

    // Every route kind starts with no failure.
    RouteState();

    // Null for an id that names no pair of the session.
    LocalRelayPairPtr findPair(unsigned pairId) const;
    // No further common pair may be made: as many live as may, or the ids ran out.
    bool isFull() const;
    unsigned takePairId() { return static_cast<unsigned>(++m_nNextPairId); }

    int errorCount(int kind) const;
    // The driver tries a kind again only while its failures stay few.
    bool mayTry(int kind) const;
    // A kind that failed in a way that shows it cannot work is not tried again.
    void forbid(int kind);
    // The main pair's route ended under the driver: its kind failed once more.
    void countFailure() { ++m_connErrorCount[eCurrConnState]; }
    // The bounds that hold per command connection start again.
    void resetBounds();

    std::map<int, LocalRelayPairPtr> m_relayPairs;
    int m_nNextPairId = 1;
    std::map<int, int> m_connErrorCount;
    int eCurrConnState = eDataNetConnNone;
    int m_nDirectAttemptsLeft = kMaxDirectAttempts;
};
