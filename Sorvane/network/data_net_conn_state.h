#pragma once
// The route kinds of a data connection between the two agents, one bit
// each, in the order the driving side tries them. With forConnect set this
// side connects (8 through the partner's public address, 2 on the LAN);
// without it the partner connects to this side (4 public, 1 LAN). The
// numbers travel nowhere, but they stand in logs ("eCurrConnState") and
// choose the name util::getConnTypeName gives a route.

enum eDataNetConnState {
    eDataNetConnNone = 0,
    eDataNetConnDirectListen = 1,
    eDataNetConnDirectConnect = 2,
    eDataNetConnUpnpListen = 4,
    eDataNetConnUpnpConnect = 8,
    eDataNetConnRelay = 16,
};
