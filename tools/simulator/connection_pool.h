// The workers that serve the simulator's connections. The server library
// hands each accepted connection to a task queue as one task that lasts as
// long as the connection: the worker reads a request, answers it and then
// waits in the same thread for the client's next request until the idle
// time-out. A kept-alive connection therefore holds its worker while the
// device sleeps between check-ins, and a fixed pool smaller than the number
// of devices would leave the others waiting for minutes. This pool starts a
// worker whenever none is free, up to a cap; a connection beyond the cap
// waits until another one closes.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "platform_state.h"

namespace kivsim {

// Counters of one server, read by the admin interface. They outlive the
// pools: the server library makes a new pool each time it starts listening.
struct ConnectionStats {
    size_t maxConnections = 0;
    long idleTimeoutSeconds = 0;
    std::atomic<long> accepted{0};  // connections handed to the pool
    std::atomic<long> open{0};      // connections a worker is serving
    std::atomic<long> waiting{0};   // connections waiting for a worker
    std::atomic<long> workers{0};   // worker threads started
    std::atomic<long> peakOpen{0};

    json toJson() const;
};

class ConnectionPool : public httplib::TaskQueue {
public:
    ConnectionPool(size_t maxWorkers, ConnectionStats& stats);
    ~ConnectionPool() override;
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    void enqueue(std::function<void()> fn) override;
    // Lets the workers finish what is queued and joins them.
    void shutdown() override;

private:
    void work();

    const size_t maxWorkers_;
    ConnectionStats& stats_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::list<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;  // workers waiting for a job
    bool stopping_ = false;
};

}  // namespace kivsim
