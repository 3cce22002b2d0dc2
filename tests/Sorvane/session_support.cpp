#include "session_support.h"

#include "util.h"
#include "wait_for.h"

#include <future>
#include <thread>

void NoticeLog::Notice(void* userData, const wchar_t*, int code, const wchar_t* text) {
    auto* log = static_cast<NoticeLog*>(userData);
    std::lock_guard<std::mutex> lock(log->m_mutex);
    log->m_list.emplace_back(code, util::wideToUtf8(text));
    log->m_threads.push_back(std::this_thread::get_id());
    log->m_cv.notify_all();
}

bool NoticeLog::waitCount(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_list.size() >= n; });
}

int NoticeLog::waitCode(int code, std::size_t from, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    int found = -1;
    m_cv.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < m_list.size(); ++i) {
            if (m_list[i].first == code) {
                found = static_cast<int>(i);
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<std::pair<int, std::string>> NoticeLog::all() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_list;
}

std::thread::id NoticeLog::threadOf(std::size_t index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An index past the end gives the default id, which belongs to no running thread.
    return index < m_threads.size() ? m_threads[index] : std::thread::id();
}

std::vector<int> NoticeLog::codes() {
    std::vector<int> out;
    for (auto& n : all()) out.push_back(n.first);
    return out;
}

void runOnLoop(CRemoteController& controller, std::function<void()> fn) {
    // The promise is shared with the posted function, which may still run after the wait below has
    // given up.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    controller.post([fn, done] {
        fn();
        done->set_value();
    });
    future.wait_for(std::chrono::seconds(10));
}


CRemoteContainer::Options testOptions(FakeClock& clock) {
    CRemoteContainer::Options o;
    o.clock = clock.fn();
    o.wallClock = clock.wallFn();
    o.startTimer = false;
    o.useConfigCaFile = false;
    return o;
}
