/*
 * Keeps one replaceable function for each of three calls, with a fixed answer while none is
 * installed. The set functions fill the slots; the find, post and get functions fetch the current
 * one and run it on the caller's thread.
 */
#include "controller_calls.h"

#include "installed_function.h"
#include "tls_client_context.h"

namespace {

// A function-local static is built on first use, so a setter works even during static
// initialization.
installed_function<ControllerByIdLookup>& lookupById() {
    static installed_function<ControllerByIdLookup> installed;
    return installed;
}

installed_function<DirectConnResultPost>& directResultPost() {
    static installed_function<DirectConnResultPost> installed;
    return installed;
}

installed_function<DataTlsContextSource>& tlsSource() {
    static installed_function<DataTlsContextSource> installed;
    return installed;
}

}  // namespace

void setControllerByIdLookup(ControllerByIdLookup lookup) { lookupById().set(std::move(lookup)); }

void setDirectConnResultPost(DirectConnResultPost post) { directResultPost().set(std::move(post)); }

void setDataTlsContextSource(DataTlsContextSource source) { tlsSource().set(std::move(source)); }

bool findControllerById(int controllerId, ControllerById& out) {
    auto lookup = lookupById().get();
    if (!lookup) {
        return false;
    }
    // Filled apart from out, so a lookup that fails halfway cannot change out.
    ControllerById found;
    if (!(*lookup)(controllerId, found)) {
        return false;
    }
    out = std::move(found);
    return true;
}

bool postDirectConnResult(const std::wstring& identifier, const DirectConnResult& result) {
    auto post = directResultPost().get();
    return post && (*post)(identifier, result);
}

boost::asio::ssl::context* getDataTlsContext(const std::string& tag, bool force) {
    auto source = tlsSource().get();
    // An installed source has the last word: when it answers null, force brings no fallback.
    if (source) {
        return (*source)(tag, force);
    }
    return force ? getClientTlsContext() : nullptr;
}
