#pragma once
// Stands in for the registry's controllers where the data legs reach them
// by numeric id or identifier: records every OnDirectConnResult and
// OnLocalPortConnected posted to them.

#include "controller_calls.h"
#include "local_relay_connection.h"
#include "util.h"

#include <chrono>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

// The controllers that direct legs find by id, and every OnDirectConnResult
// posted to a controller (by id or by identifier).
class ControllerTable {
public:
    struct Posted {
        std::wstring to;  // the identifier of the controller it reached
        DirectConnResult result;
    };
    struct LocalPort {
        std::wstring to;
        ConnectionPtr connection;
        int dstport = 0;
    };

    ControllerTable() {
        setControllerByIdLookup([this](int id, ControllerById& out) { return lookup(id, out); });
        setDirectConnResultPost([this](const std::wstring& identifier, const DirectConnResult& result) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_gone.count(identifier) != 0) {
                return false;
            }
            for (auto& entry : m_controllers) {
                if (entry.second.identifier == identifier) {
                    record(identifier, result);
                    return true;
                }
            }
            return false;
        });
    }
    ~ControllerTable() {
        setControllerByIdLookup(nullptr);
        setDirectConnResultPost(nullptr);
    }

    // partnerId: the controller id of the other side, named in this side's replies.
    void add(int id, const std::wstring& identifier, int partnerId) {
        ControllerById c;
        c.tag = "ctl" + std::to_string(id);
        c.identifier = identifier;
        c.makeDirectConnFlag = [identifier, partnerId](bool forUpnp, unsigned my, unsigned partner) {
            std::string key = util::makeChannelKey(forUpnp, my, partner, identifier, partnerId);
            return util::makeHandshakePacket(0, key, "800000000", false, true);
        };
        c.postDirectConnResult = [this, identifier](const DirectConnResult& result) {
            std::lock_guard<std::mutex> lock(m_mutex);
            record(identifier, result);
        };
        c.postLocalPortConnected = [this, identifier](const ConnectionPtr& connection, int dstport) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_localPorts.push_back({identifier, connection, dstport});
            m_cv.notify_all();
        };
        std::lock_guard<std::mutex> lock(m_mutex);
        m_controllers[id] = c;
    }
    // Posts to the session by its identifier are dropped from now on, as
    // for a session the registry has released.
    void markGone(const std::wstring& identifier) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gone.insert(identifier);
    }

    bool nextLocalPort(LocalPort& out, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_localPorts.empty(); })) {
            return false;
        }
        out = m_localPorts.front();
        m_localPorts.pop_front();
        return true;
    }

    bool next(Posted& out, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_posted.empty(); })) {
            return false;
        }
        out = m_posted.front();
        m_posted.pop_front();
        return true;
    }

private:
    bool lookup(int id, ControllerById& out) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_controllers.find(id);
        if (it == m_controllers.end()) {
            return false;
        }
        out = it->second;
        return true;
    }
    void record(const std::wstring& to, const DirectConnResult& result) {
        m_posted.push_back({to, result});
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<int, ControllerById> m_controllers;
    std::deque<Posted> m_posted;
    std::deque<LocalPort> m_localPorts;
    std::set<std::wstring> m_gone;
};

