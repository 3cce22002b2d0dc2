#include "RelaySettings.h"

#include "partner_text.h"

#include "util.h"

void RelaySettings::read(const std::string& text) {
    const partner_text::Params params(text);
    mypublicip = params.address("b");
    partnerpublicip = params.address("a");
    mylocalip = params.address("mylocalip");
    forbidupnp = params.flag("d");
    forbiddirect = params.flag("c");
    forcetransferssl = params.flag("e");
    directsslwithset = params.flag("f");
    enablereconnect = params.flag("h");
    reconnecttimes = params.count("i");
    reconnectinterval = params.count("j");
    enablefiletransfer = params.number("g");
    forbidrecord.store(params.flag("k"));
    m_strTitlePrefix = util::utf8ToWide(params.value("m"));
    m_strAuthList = params.value("l");
}
