#include "HttpBase.h"

#include "loghelper.h"
#include "remote_config.h"
#include "util.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <mutex>

namespace {

void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_ALL);
        // With CURLOPT_NOSIGNAL libcurl no longer shields writes to a closed
        // peer, so the signal is ignored for the whole process.
        signal(SIGPIPE, SIG_IGN);
    });
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    for (size_t i = 0; prefix[i]; ++i) {
        if (i >= text.size())
            return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// Trust anchors of the caFile setting, added to the system store libcurl has
// already loaded into the context.
CURLcode addCaFile(CURL*, void* sslctx, void* parm) {
    const std::string* caFile = static_cast<const std::string*>(parm);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    const bool loaded = store && X509_STORE_load_file(store, caFile->c_str()) == 1;
    ERR_clear_error();
    if (!loaded) {
        KLOG_ERROR("", "CHttpBase::addCaFile").kv("caFile", *caFile).kv("msg", "cannot load CA file");
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

bool urlHasPort(const std::string& url) {
    CURLU* u = curl_url();
    char* port = nullptr;
    const bool has = u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                     curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK;
    curl_free(port);
    curl_url_cleanup(u);
    return has;
}

// Splits CR LF terminated lines; text after the last line end is dropped.
// A lone CR or LF also ends a line, so no header can carry one.
bool appendHeaderLines(const std::string& text, curl_slist*& list) {
    size_t start = 0;
    for (;;) {
        const size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            return true;
        if (end > start) {
            curl_slist* grown = curl_slist_append(list, text.substr(start, end - start).c_str());
            if (!grown)
                return false;
            list = grown;
        }
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
}

}  // namespace

std::string CHttpBase::urlForLog(const std::string& url) {
    CURLU* u = curl_url();
    std::string result = url;
    char* text = nullptr;
    if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK)
        result = text;
    curl_free(text);
    curl_url_cleanup(u);
    return result;
}

CHttpBase::CHttpBase() { initOnce(); }

CHttpBase::~CHttpBase() { releaseHandle(); }

bool CHttpBase::initHandle() {
    if (m_curl)
        return true;
    m_curl = curl_easy_init();
    if (!m_curl)
        return false;
    curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(m_curl, CURLOPT_COOKIEFILE, "");
    if (m_useProxy) {
        curl_easy_setopt(m_curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        curl_easy_setopt(m_curl, CURLOPT_PROXY, m_proxy.c_str());
    }
    return true;
}

void CHttpBase::releaseHandle() {
    if (m_curl)
        curl_easy_cleanup(m_curl);
    m_curl = nullptr;
}

int CHttpBase::setLastError(int code) {
    if (code != 0) {
        m_lastErrorCode = code;
        m_lastError = curl_easy_strerror(static_cast<CURLcode>(code));
    }
    return code;
}

void CHttpBase::setProxy(const std::string& proxy) {
    m_useProxy = !proxy.empty();
    m_proxy = proxy;
}

bool CHttpBase::isCancelled() const { return m_cancel && m_cancel->load(); }

size_t CHttpBase::onReceiveData(char* data, size_t size, size_t count, void* target) {
    ReceiveTarget* receive = static_cast<ReceiveTarget*>(target);
    if (!receive || !receive->text)
        return 0;
    if (receive->cancel && receive->cancel->load())
        return 0;
    if (size * count > kMaxReplyBytes - std::min(receive->text->size(), kMaxReplyBytes))
        return 0;
    receive->text->append(data, size * count);
    return size * count;
}

int CHttpBase::onProgress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const std::atomic<bool>* flag = static_cast<const std::atomic<bool>*>(cancel);
    return flag && flag->load() ? 1 : 0;
}

void CHttpBase::readResponseCode() {
    long code = 0;
    if (m_curl && curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK)
        m_responseCode = code;
}

std::string CHttpBase::fullUrl(const std::string& url, const std::string& path, bool& bareHost) {
    // Schemes ignore letter case: "HTTP://host" is an absolute URL, not a host.
    bareHost = !startsWithNoCase(url, "http");
    if (bareHost)
        return std::string(m_https ? "https://" : "http://") + url + path;
    assert(path.empty() && "false");
    if (startsWithNoCase(url, "https://"))
        m_https = true;
    return url;
}

CURLcode CHttpBase::setSecurityOptions(const std::string& url) {
    // Only http and https; a redirect stays within ten hops and never leaves
    // TLS once a request started on it.
    const bool tls = startsWithNoCase(url, "https://");
    m_caFile = remote_config::getInstance().getCaFile();
    CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_VERBOSE, 0L);
    if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
    if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!rc && !m_caFile.empty()) {
        rc = curl_easy_setopt(m_curl, CURLOPT_SSL_CTX_FUNCTION, addCaFile);
        if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&m_caFile));
    }
    if (!rc && m_https) {
        rc = curl_easy_setopt(m_curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_DEFAULT));
        if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    }
    return rc;
}

std::string CHttpBase::cookieFilePath() const {
    if (!m_cookieFile.empty())
        return m_cookieFile;
    return util::getHomeSubDirFileA(L"Kavlinremote", L"cookie.txt");
}

CURLcode CHttpBase::setCookieOptions() {
    m_cookiePath = cookieFilePath();
    if (m_cookiePath.empty()) {
        // Cookies then live in memory for this request only.
        KLOG_WARN("", "CHttpBase::setCookieOptions").kv("msg", "no folder for the cookie file");
        return CURLE_OK;
    }
    // libcurl rewrites the jar keeping the mode of the file it finds, so the
    // file is made private before the first write.
    const int fd = ::open(m_cookiePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (::fchmod(fd, 0600) != 0)
            KLOG_WARN("", "CHttpBase::setCookieOptions").kv("msg", "cannot restrict the cookie file");
        ::close(fd);
    }
    CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_COOKIEFILE, m_cookiePath.c_str());
    if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_COOKIEJAR, m_cookiePath.c_str());
    return rc;
}

CURLcode CHttpBase::setReceiveOptions(ReceiveTarget& headers, ReceiveTarget& body) {
    CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &CHttpBase::onReceiveData);
    if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CHttpBase::onReceiveData);
    if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, static_cast<void*>(&headers));
    if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, static_cast<void*>(&body));
    if (!rc && m_cancel) {
        rc = curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &CHttpBase::onProgress);
        if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(m_cancel)));
        if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
    }
    return rc;
}

int CHttpBase::doRequest(const std::string& url, const std::string& path, const std::string& body,
                         const std::string& headers, std::string& replyHeaders, std::string& replyBody) {
    if (isCancelled())
        return -1;
    if (!initHandle()) {
        m_lastError = "init network failed";
        return -1;
    }
    bool bareHost = false;
    const std::string full = fullUrl(url, path, bareHost);

    curl_slist* headerList = nullptr;
    if (!appendHeaderLines(headers, headerList)) {
        curl_slist_free_all(headerList);
        m_lastError = "curl_slist_append error!";
        return -2;
    }
    ReceiveTarget headerTarget{&replyHeaders, m_cancel};
    ReceiveTarget bodyTarget{&replyBody, m_cancel};

    CURLcode rc = body.empty() ? curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L)
                               : curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
    if (!rc) rc = setCookieOptions();
    if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_URL, full.c_str());
    // A host given alone takes the default port of the scheme chosen for it;
    // an absolute URL carries its own scheme and port.
    if (!rc && bareHost && !urlHasPort(full)) {
        if (m_port == -1)
            m_port = m_https ? 443 : 80;
        rc = curl_easy_setopt(m_curl, CURLOPT_PORT, static_cast<long>(m_port));
    }
    if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    if (!rc) rc = setSecurityOptions(full);
    if (!rc && headerList) rc = curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, headerList);
    if (!rc && !body.empty()) rc = curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.c_str());
    if (!rc) rc = setReceiveOptions(headerTarget, bodyTarget);
    m_responseCode = 0;
    if (!rc) {
        rc = curl_easy_perform(m_curl);
        readResponseCode();
        if (rc)
            KLOG_ERROR("", "CHttpBase::doRequest")
                .kv("msg", std::to_string(static_cast<int>(rc)) + ", " + urlForLog(full));
    }
    // The handle points at this call's header list, body and targets; it goes
    // with them, whether the request ran or an option was refused.
    releaseHandle();
    curl_slist_free_all(headerList);
    if (rc) {
        setLastError(rc);
        return -2;
    }
    return 0;
}

int CHttpBase::request(const std::string& url, const std::string& path, const std::string& body,
                       const std::string& headers, std::string& replyHeaders, std::string& replyBody) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        replyHeaders.clear();
        replyBody.clear();
        if (doRequest(url, path, body, headers, replyHeaders, replyBody) == 0)
            return 0;
    }
    m_lastError = util::wideToGbk(L"加载网络数据失败，请重试！");
    return -2;
}
