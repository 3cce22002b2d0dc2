/*
 * Binds the five reply fields to their JSON keys, for writing and reading alike.
 */
#include "sorvanesvr/RemoteCallback.h"

void RemoteCallback::RegisterProperties() {
    SetProperty("type", asInt, &type);
    SetProperty("callType", asInt, &callType);
    SetProperty("retValue", asInt, &retValue);
    SetProperty("param", asString, &param);
    SetProperty("identifer", asString, &identifer);
}
