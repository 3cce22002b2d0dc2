/*
 * Sets the global C++ locale inside std::call_once, so concurrent callers wait until it is in
 * place; only the numeric category is classic, so 65535 prints without a separator.
 */
#include "listener_locale.h"

#include "loghelper.h"

#include <locale>
#include <mutex>
#include <stdexcept>

void installListenerLocale() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::locale user = std::locale::classic();
        try {
            user = std::locale("");
        } catch (const std::runtime_error& e) {
            KLOG_WARN("", "installListenerLocale").kv("err", e.what()).kv("msg", "environment locale unusable, classic used");
        }
        std::locale::global(std::locale(user, std::locale::classic(), std::locale::numeric));
    });
}
