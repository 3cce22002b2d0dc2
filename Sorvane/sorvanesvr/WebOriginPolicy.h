#pragma once
// Which browser origins may open the control channel (setting
// "allowedOrigins": a comma-separated list of origins, or "*").
//
// An entry "scheme://host" allows that scheme and host on any port; an entry
// "scheme://host:port" allows only that port (a default port may be left out
// of the origin: "http://localhost" is port 80). Scheme and host compare
// without regard to letter case. An entry that is not of this form (such as
// "null") must equal the origin exactly.

#include <string>
#include <vector>

class WebOriginPolicy {
public:
    explicit WebOriginPolicy(const std::string& setting);

    bool allows(const std::string& origin) const;
    bool allowsAny() const { return m_any; }

private:
    struct Origin {
        std::string scheme;
        std::string host;
        int port = -1;  // -1: not given
    };
    static bool parse(const std::string& text, Origin& out);
    static int defaultPort(const std::string& scheme);

    bool m_any = false;
    std::vector<Origin> m_entries;
    std::vector<std::string> m_exact;
};
