#include "PartnerPorts.h"

#include "partner_text.h"

#include <climits>

bool PartnerPorts::readPorts(const std::string& text, bool sslWithSet, bool ownSsl) {
    const partner_text::Params params(text);
    partnerlocalport = params.port("partnerlocalport");
    partnerpublicport = params.port("partnerpublicport");
    partneridentityid = params.count("partneridentityid");
    partnersupportupnp = params.number("partnersupportupnp");
    partnersupportdirect = params.number("partnersupportdirect");
    partnerfileport = params.port("partnerfileport");
    const bool sslFromPartner = params.number("partnerlocalssl") == 1;
    partnerlocalssl = sslWithSet ? ownSsl : sslFromPartner;
    return sslFromPartner;
}

void PartnerPorts::readCore(const std::string& text) { partnerlocalip = partner_text::checkedAddress(text); }

void PartnerPorts::readVersionDate(unsigned long lParam) {
    partnerVersionDate = lParam > static_cast<unsigned long>(INT_MAX) ? 0 : static_cast<int>(lParam);
}

void PartnerPorts::takeDirectRequest(bool forUpnp, int port, int identity, bool ssl) {
    (forUpnp ? partnerpublicport : partnerlocalport) = port;
    partneridentityid = identity;
    partnerlocalssl = ssl;
}
