// Which worker keeps the next connection a worker takes in.
//
// A connection is best served on the processor its packets come in on (its
// home): on loopback that is the client thread's own, and a worker there
// answers it without waking another processor (on a virtual machine such a
// wake-up costs more than the request). So a connection goes to its home
// worker (SO_INCOMING_CPU, as processor modulo workers) while the open
// connections' homes are spread over every worker. When they are not (one
// receive queue, one client thread, a pool a balancer opens from one
// processor), locality would put everything on one thread while the others
// idle: the connection then stays with the worker that took it in unless
// that one holds more than kSlack connections beyond the least loaded
// worker, which gets it instead. A connection whose home worker's thread is
// in a plug-in call stays with the worker that took it in, which is free
// (it is accepting): a heartbeat is not left waiting while a thread is free.
//
// Spread: counting the one being placed, each worker is home to at least
// half an even share of the open connections with a known home.
//
// Threads: pick and opened on the worker that accepts, closed on any thread.
// Every count is a relaxed atomic on a cache line of its own; workers
// picking at once may all choose the same one, which leaves the balance off
// by a connection for each of them, and the next picks even it out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace raven::engine {

class WorkerLoads {
public:
    static constexpr int kSlack = 1;
    using Index = std::uint16_t;  // of a worker; a connection keeps two
    static constexpr Index kNoHome = 0xFFFF;
    static constexpr std::size_t kMostWorkers = kNoHome;

    // Where a connection is served and where its packets come in.
    struct Place {
        Index worker = 0;
        Index home = kNoHome;
    };

    explicit WorkerLoads(std::size_t workers);  // 1 to kMostWorkers

    // The worker a connection that came in on processor `cpu` is best served
    // by; kNoHome when the processor is not known (cpu -1).
    Index homeOf(int cpu) const;
    // A connection taken in by worker `taker`, come in on `cpu`; homeInCall:
    // its home worker's thread is in a plug-in call.
    Place pick(std::size_t taker, int cpu, bool homeInCall) const;
    void opened(Place place);  // counted when it is placed, before it runs
    void closed(Place place);
    int open(std::size_t worker) const;
    void reset();  // a new start: nothing open anywhere

private:
    struct alignas(64) Count {
        std::atomic<int> open{0};
        std::atomic<int> homed{0};  // open connections whose home this is
    };
    bool spreadWith(std::size_t home) const;
    std::size_t balanced(std::size_t from) const;

    const std::size_t size_;
    const std::unique_ptr<Count[]> counts_;
};

}  // namespace raven::engine
