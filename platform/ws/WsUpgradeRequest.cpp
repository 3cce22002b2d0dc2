/*
 * Header lookups scan the list in order and ignore the case of names.
 */
#include "ws/WsListenerConfig.h"

#include <boost/algorithm/string/predicate.hpp>

namespace wskit {

bool WsUpgradeRequest::hasHeader(const std::string& name) const {
    for (const auto& h : headers)
        if (boost::algorithm::iequals(h.first, name)) return true;
    return false;
}

std::string WsUpgradeRequest::header(const std::string& name) const {
    for (const auto& h : headers)
        if (boost::algorithm::iequals(h.first, name)) return h.second;
    // A header present with an empty value gives the same result; hasHeader tells them apart.
    return std::string();
}

// Reveals duplicates, of which header() returns just the first.
std::size_t WsUpgradeRequest::headerCount(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& h : headers)
        if (boost::algorithm::iequals(h.first, name)) ++n;
    return n;
}

}  // namespace wskit
