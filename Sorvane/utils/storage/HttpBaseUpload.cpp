#include "HttpBase.h"

#include "loghelper.h"

#include <cstdio>

namespace {

// The form and its header list, released together on every way out.
struct UploadParts {
    curl_mime* form = nullptr;
    curl_slist* headers = nullptr;
    ~UploadParts() {
        curl_mime_free(form);
        curl_slist_free_all(headers);
    }
};

}  // namespace

int CHttpBase::uploadFile(const std::string& tag, const std::string& url, const std::string& filePath,
                          const std::string& /*unused*/, std::string& replyHeaders,
                          std::string& replyBody) {
    if (isCancelled())
        return -1;
    if (!initHandle()) {
        KLOG_ERROR(tag, "uploadFile").kv("msg", "init network failed");
        m_lastError = "init network failed";
        return -1;
    }
    ReceiveTarget headerTarget{&replyHeaders, m_cancel};
    ReceiveTarget bodyTarget{&replyBody, m_cancel};
    UploadParts parts;

    CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, kUploadTimeoutMs);
    if (!rc) rc = setSecurityOptions(url);
    // A redirected upload goes on as the same POST with its file: turned into
    // a GET it would carry no file, yet its answer would decide the file's fate.
    if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    if (rc) {
        setLastError(rc);
        return -2;
    }

    parts.form = curl_mime_init(m_curl);
    curl_mimepart* part = parts.form ? curl_mime_addpart(parts.form) : nullptr;
    rc = part ? curl_mime_name(part, "upload") : CURLE_OUT_OF_MEMORY;
    // The file is read during the transfer; one that cannot be read fails
    // here, before a partial request reaches the server.
    CURLcode transfer = rc ? CURLE_OK : curl_mime_filedata(part, filePath.c_str());
    if (rc) {
        setLastError(rc);
        return -2;
    }

    if (!transfer) {
        // An empty Expect header keeps libcurl from waiting for 100-continue.
        parts.headers = curl_slist_append(nullptr, "Expect:");
        rc = parts.headers ? curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, parts.headers)
                           : CURLE_OUT_OF_MEMORY;
        if (!rc) rc = setReceiveOptions(headerTarget, bodyTarget);
        if (!rc) rc = curl_easy_setopt(m_curl, CURLOPT_MIMEPOST, parts.form);
        m_responseCode = 0;
        if (!rc) {
            transfer = curl_easy_perform(m_curl);
            readResponseCode();
        }
        // The handle outlives this call; it must not point at the form, the
        // header list or the targets any more.
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(m_curl, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
        curl_easy_setopt(m_curl, CURLOPT_POSTREDIR, 0L);
        curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
        if (rc) {
            setLastError(rc);
            return -2;
        }
    }
    if (transfer) {
        fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(transfer));
        setLastError(transfer);
        KLOG_ERROR(tag, "uploadFile").kv("ret", static_cast<int>(transfer)).kv("msg", "upload return error");
        return -2;
    }
    return 0;
}
