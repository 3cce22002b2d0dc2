#pragma once
// One reply to a request (type 1) or notice from a session (type 2).

#include "sorvanesvr/CJsonObjectBase.h"

#include <cstdint>
#include <string>

enum eCallbackType { eCallbackTypeReply = 1, eCallbackTypeNotice = 2 };

class RemoteCallback : public CJsonObjectBase {
public:
    RemoteCallback() { RegisterProperties(); }

    int32_t type = eCallbackTypeReply;
    int32_t callType = 0;
    int32_t retValue = 0;
    std::string param;
    std::string identifer;  // the wire key is spelt this way

protected:
    void RegisterProperties() override;
};
