// Which worker keeps the next connection a worker takes in.
//
// A connection is best served on the processor its packets come in on: on
// loopback that is the client thread's own, and a worker there answers it
// without waking another processor (on a virtual machine such a wake-up
// costs more than the request). So a connection goes to the worker of its
// processor (SO_INCOMING_CPU, as processor modulo workers) while arrivals
// are spread over every worker's processors. When they are not (one receive
// queue, one client thread, a watchdog's odd poll from elsewhere), locality
// would put everything on one thread while the others idle: then the
// connection stays with its processor's worker (or, not known, the worker
// that took it in) unless that one holds more than kSlack connections beyond
// the least loaded worker, which gets it instead.
//
// Spread: each worker's share of the recent arrivals (counts halved every
// kDecayEvery arrivals) is at least half of an even share.
//
// Threads: pick and opened on the worker that accepts, closed on any thread.
// Every count is a relaxed atomic on a cache line of its own; workers
// picking at once may all choose the same one, and a halving may lose an
// arrival counted meanwhile: either leaves the balance off by a connection,
// and the next picks even it out.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace raven::engine {

class WorkerLoads {
public:
    static constexpr int kSlack = 1;
    static constexpr unsigned kDecayEvery = 64;

    explicit WorkerLoads(std::size_t workers);

    // Where a connection taken in by worker `taker` goes; cpu is the
    // processor its packets came in on, -1 when not known. Counts the arrival.
    std::size_t pick(std::size_t taker, int cpu);
    void opened(std::size_t worker);  // counted when it is placed, before it runs
    void closed(std::size_t worker);
    int open(std::size_t worker) const;
    void reset();  // a new start: nothing open anywhere, no arrivals

private:
    struct alignas(64) Count {
        std::atomic<int> open{0};
        std::atomic<unsigned> arrived{0};  // recent arrivals on this worker's processors
    };
    void arrive(std::size_t worker);
    bool spread() const;

    const std::size_t size_;
    const std::unique_ptr<Count[]> counts_;
    alignas(64) std::atomic<unsigned> arrivals_{0};
};

}  // namespace raven::engine
