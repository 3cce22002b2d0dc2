#pragma once
// A thin HTTP(S) client over one libcurl easy handle: plain GET/POST requests
// whose reply comes back as text, and multipart uploads of one file.

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <string>

class CHttpBase {
public:
    CHttpBase();
    ~CHttpBase();
    CHttpBase(const CHttpBase&) = delete;
    CHttpBase& operator=(const CHttpBase&) = delete;

    bool initHandle();
    void releaseHandle();
    // Stores a non-zero libcurl code with its text as the last error.
    int setLastError(int code);
    void setProxy(const std::string& proxy);
    // Requests do not start while the flag is true, and a running transfer
    // stops within about a second of it, whether it sends, waits or receives.
    // The flag may be written by another thread and must outlive the object.
    void setCancelFlag(const std::atomic<bool>* cancel) { m_cancel = cancel; }

    // A host (with path appended) or an absolute http(s) URL; a POST when the
    // body is not empty. Headers are CR LF terminated lines. 0 on any HTTP
    // status, -1 cancelled or no handle, -2 failure with the last error set.
    int doRequest(const std::string& url, const std::string& path, const std::string& body,
                  const std::string& headers, std::string& replyHeaders, std::string& replyBody);
    // Up to three tries of doRequest.
    int request(const std::string& url, const std::string& path, const std::string& body,
                const std::string& headers, std::string& replyHeaders, std::string& replyBody);
    // The file goes as the form part "upload" under its own name.
    int uploadFile(const std::string& tag, const std::string& url, const std::string& filePath,
                   const std::string& unused, std::string& replyHeaders, std::string& replyBody);

    // The URL for the log, without a password it may carry.
    static std::string urlForLog(const std::string& url);

    static size_t onReceiveData(char* data, size_t size, size_t count, void* target);
    // Ends a transfer that sends or waits once the cancel flag is set.
    static int onProgress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    int lastErrorCode() const { return m_lastErrorCode; }
    // The HTTP status of the last reply that arrived, 0 when none did.
    long responseCode() const { return m_responseCode; }
    const std::string& lastError() const { return m_lastError; }

    static const long kConnectTimeoutMs = 20000;
    static const long kRequestTimeoutMs = 100000;
    static const long kUploadTimeoutMs = 10000000;
    static const long kMaxRedirects = 10;
    // A reply's headers or body beyond this size end the transfer as failed.
    static constexpr size_t kMaxReplyBytes = 16u << 20;

private:
    struct ReceiveTarget {
        std::string* text;
        const std::atomic<bool>* cancel;
    };

    bool isCancelled() const;
    std::string fullUrl(const std::string& url, const std::string& path, bool& bareHost);
    CURLcode setSecurityOptions(const std::string& url);
    CURLcode setCookieOptions();
    CURLcode setReceiveOptions(ReceiveTarget& headers, ReceiveTarget& body);
    void readResponseCode();
    std::string cookieFilePath() const;

    CURL* m_curl = nullptr;
    bool m_https = false;
    int16_t m_port = -1;
    std::string m_lastError;
    int m_lastErrorCode = 0;
    long m_responseCode = 0;
    bool m_useProxy = false;
    std::string m_proxy;
    std::string m_cookieFile;
    const std::atomic<bool>* m_cancel = nullptr;
    // Kept for the TLS context callback during a transfer.
    std::string m_caFile;
    std::string m_cookiePath;
};
