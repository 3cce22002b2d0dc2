/*
 * Chooses the log's destination once per process and writes a first record to it.
 */
#include "sorvanesvr/EngineLoad.h"

#include "loghelper.h"
#include "util.h"

#include <exception>
#include <mutex>

void OnEngineLoad() {
    static std::once_flag once;
    // Callers that arrive during the set-up wait here until it has finished.
    std::call_once(once, [] {
        std::wstring folder;
        try {
            folder = util::getHomeSubDir(L"Kavlinremote");
        } catch (const std::exception&) {
            // No log folder (no HOME, read-only home): records go to stderr.
            loghelper::initStderrLog(loghelper::Debug);
            doLog(loghelper::Debug, __FILE__, __LINE__, "", "DLL_PROCESS_ATTACH| msg=dll loaded.|");
            // A normal return marks the flag as done, so later calls stay with stderr and do not
            // try the folder again.
            return;
        }
        loghelper::initLog(folder, loghelper::logNameForApp(util::getAppName()), loghelper::Debug);
        doLog(loghelper::Debug, __FILE__, __LINE__, "", "DLL_PROCESS_ATTACH| msg=dll loaded.|");
    });
}

int InitEngine(const wchar_t*) {
    OnEngineLoad();
    return 1;
}
