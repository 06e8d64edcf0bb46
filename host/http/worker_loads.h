// Which worker keeps the next connection a worker takes in. Every worker
// accepts on the one listening socket, and under a burst (a client or a
// proxy opening its pool at once) the first one awake would take them all:
// one thread would then serve every connection while the others idle. The
// worker that took a connection keeps it unless it holds more than
// kSlack connections beyond the least loaded worker, which gets it instead.
//
// Threads: pick and opened on the worker that accepts, closed on any thread.
// The counts are relaxed atomics, each on a cache line of its own; workers
// picking at once may all choose the same one, which leaves the balance off
// by one connection for each of them, and the next picks even it out.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace raven::engine {

class WorkerLoads {
public:
    static constexpr int kSlack = 1;

    explicit WorkerLoads(std::size_t workers);

    // Where a connection taken in by worker `taker` goes.
    std::size_t pick(std::size_t taker) const;
    void opened(std::size_t worker);  // counted when it is placed, before it runs
    void closed(std::size_t worker);
    int open(std::size_t worker) const;
    void reset();  // a new start: nothing open anywhere

private:
    struct alignas(64) Count {
        std::atomic<int> open{0};
    };
    const std::size_t size_;
    const std::unique_ptr<Count[]> counts_;
};

}  // namespace raven::engine
