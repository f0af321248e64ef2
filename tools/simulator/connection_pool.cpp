#include "connection_pool.h"

#include <system_error>

namespace kivsim {

json ConnectionStats::toJson() const {
    return {{"maxConnections", maxConnections},
            {"idleTimeoutSeconds", idleTimeoutSeconds},
            {"acceptedConnections", accepted.load()},
            {"openConnections", open.load()},
            {"waitingConnections", waiting.load()},
            {"peakOpenConnections", peakOpen.load()},
            {"workers", workers.load()}};
}

ConnectionPool::ConnectionPool(size_t maxWorkers, ConnectionStats& stats)
    : maxWorkers_(maxWorkers > 0 ? maxWorkers : 1), stats_(stats) {
    stats_.workers = 0;
    stats_.open = 0;
    stats_.waiting = 0;
}

ConnectionPool::~ConnectionPool() { shutdown(); }

void ConnectionPool::enqueue(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(fn));
    ++stats_.accepted;
    ++stats_.waiting;
    // Every idle worker may already be promised to a job queued before.
    if (jobs_.size() > idle_ && threads_.size() < maxWorkers_ && !stopping_) {
        try {
            threads_.emplace_back([this] { work(); });
            ++stats_.workers;
        } catch (const std::system_error&) {
            // Out of threads: the connection waits for a worker that exists.
        }
    }
    wake_.notify_one();
}

void ConnectionPool::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    // No worker is started any more once stopping_ is set, so the list is stable.
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void ConnectionPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++idle_;
            wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (jobs_.empty()) return;  // stopping, and nothing left to serve
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        --stats_.waiting;
        const long open = ++stats_.open;
        for (long peak = stats_.peakOpen; open > peak && !stats_.peakOpen.compare_exchange_weak(peak, open);) {
        }
        job();
        --stats_.open;
    }
}

}  // namespace kivsim
