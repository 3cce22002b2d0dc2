#pragma once
// Codes the launchers receive from the session controller.

// Picture quality asked for by the page; the launchers only log it.
enum eVncQuality : int {
    eVncQualityDefault = 1,
};

// Platform code of an agent, as the partner reports it.
enum eRemoteCore : int {
    eRemoteCoreUnknown = 0,
    eRemoteCoreThisPlatform = 3,
};
