#include "sorvanesvr/RequestWorkers.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <climits>

RequestWorkers::RequestWorkers(unsigned count) : m_load(std::make_shared<Load>(std::max(count, 1u))) {
    for (unsigned i = 0; i < std::max(count, 1u); ++i) {
        m_workers.emplace_back(new IOServicePool(1));
        m_workers.back()->start();
    }
}

std::size_t RequestWorkers::pick() const {
    std::size_t best = 0;
    int least = INT_MAX;
    for (std::size_t i = 0; i < m_workers.size(); ++i) {
        const int pending = m_load->pending[i].load();
        if (pending == 0) return i;
        if (pending < least) {
            least = pending;
            best = i;
        }
    }
    return best;
}

void RequestWorkers::post(std::function<void()> task) {
    const std::size_t index = pick();
    ++m_load->pending[index];
    boost::asio::post(m_workers[index]->getIoService(), [load = m_load, index, task = std::move(task)] {
        task();
        --load->pending[index];
    });
}

bool RequestWorkers::finishAndJoin(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool all = true;
    for (auto& worker : m_workers) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        all = worker->finishAndJoin(std::max(left, std::chrono::milliseconds(0))) && all;
    }
    return all;
}
