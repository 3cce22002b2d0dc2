/*
 * Builds client TLS contexts and picks the one to share: an installed context wins, otherwise a
 * fallback is built once and kept. The context's settings check the certificate chain, while
 * requireServerName adds the name check to a single stream and has to be called before its
 * handshake.
 */
#include "tls_client_context.h"

#include "loghelper.h"
#include "remote_config.h"

#include <boost/asio/ssl/host_name_verification.hpp>

#include <openssl/ssl.h>

#include <mutex>

std::shared_ptr<boost::asio::ssl::context> makeClientTlsContext(const std::string& caFile) {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    context->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                         boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                         boost::asio::ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_verify_mode(boost::asio::ssl::verify_peer);

    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    // Not fatal: verify_peer stays set, so with no trusted certificates loaded a handshake fails
    // instead of going unchecked.
    if (ec) {
        KLOG_ERROR("", "makeClientTlsContext").kv("error", ec.message()).kv("msg", "system trust store not loaded.");
    }
    if (!caFile.empty()) {
        context->load_verify_file(caFile, ec);
        if (ec) {
            KLOG_ERROR("", "makeClientTlsContext")
                .kv("caFile", caFile)
                .kv("error", ec.message())
                .kv("msg", "caFile not loaded.");
        }
    }
    return context;
}

namespace {

std::mutex g_installedMutex;
std::shared_ptr<boost::asio::ssl::context> g_installed;

}  // namespace

void setClientTlsContext(std::shared_ptr<boost::asio::ssl::context> context) {
    std::lock_guard<std::mutex> lock(g_installedMutex);
    g_installed = std::move(context);
}

boost::asio::ssl::context* getClientTlsContext() {
    {
        std::lock_guard<std::mutex> lock(g_installedMutex);
        // The raw pointer carries no ownership, so after a replacement it is valid only while
        // someone else holds that context.
        if (g_installed) return g_installed.get();
    }
    // Built by the first call that finds nothing installed; later changes to the caFile setting do
    // not affect it.
    static const std::shared_ptr<boost::asio::ssl::context> context =
        makeClientTlsContext(remote_config::getInstance().getCaFile());
    return context.get();
}

void requireServerName(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, const std::string& name) {
    boost::system::error_code notAddress;
    boost::asio::ip::make_address(name, notAddress);
    // Server name indication takes host names only, so address text is checked against the
    // certificate but not sent.
    if (notAddress) {
        SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
    }
    stream.set_verify_callback(boost::asio::ssl::host_name_verification(name));
}
