// The relay: the threads that run a server's workers, leader/follower style.
// Each worker's io_context has one leading thread at a time. It reads a
// request and runs that request's plug-in call itself, between two events,
// so a request never changes threads on its way. A call may wait on the
// network, though, and while it lasts the worker's other connections would
// wait too: once a call has lasted kHandOffAfter with its thread asleep (or
// kHandOffAnyway, asleep or not), the relay's supervisor gives the worker to
// another thread (a spare, or a new one while the relay has fewer than its
// most), and the thread in the call becomes a spare when the call returns.
// A busy worker whose calls keep returning keeps its one thread, and a call
// that was only put off the processor for a moment is not handed off.
#pragma once

#include <utility>  // before Asio: std::exchange under C++20

#include "host/http/sleep_flag.h"
#include "host/metrics/host_figures.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace raven::engine {

class Relay {
public:
    static constexpr std::chrono::milliseconds kHandOffAfter{2};
    static constexpr std::chrono::milliseconds kHandOffAnyway{20};

    // maxThreads: the most threads, leaders, spares and threads in calls
    // together; never fewer than one per worker. figures: where its threads,
    // calls and hand-offs are counted (none: figures of its own).
    explicit Relay(int maxThreads, metrics::ServerFigures *figures = nullptr)
        : maxThreads_(maxThreads), ownFigures_(figures ? nullptr : std::make_unique<metrics::ServerFigures>()),
          figures_(figures ? *figures : *ownFigures_) {}
    ~Relay();  // joins every thread: a call still running is waited for
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    // A leading thread for each io_context (owned with the caller), until stop.
    void start(const std::vector<std::shared_ptr<boost::asio::io_context>> &ios);
    // Once the io_contexts can run out of work (their work guards are gone):
    // returns when each has. A call still running on a thread that no longer
    // leads is not waited for.
    void stop();

    // On a leading thread, inside an event: runs `call` on this thread once
    // the event is over, outside the io_context, as a call that may block.
    // Each event leaves at most one call: a second one from the same event,
    // or one posted from inside a call, goes to the io_context as an event of
    // its own, behind those waiting, and runs as that event's call (on this
    // thread, or on the next leader's when the worker was handed off).
    // Elsewhere (no relay leads this thread): runs it at once.
    // The request path's form: a plain function on a shared subject, posted
    // without an allocation. Any callable goes the same way, as the subject.
    static void postCall(void (*call)(void *subject), std::shared_ptr<void> subject);
    static void postCall(std::function<void()> call);

    // Any thread: the leader of the worker (the index given to start) is in a
    // plug-in call, so what is placed on it now waits for the call or a
    // hand-off. A hint: the call may end at once.
    bool inCall(std::size_t worker) const;
    int threads() const;  // every thread the relay has started and not yet joined
    int spares() const;   // of them, those waiting for a worker to lead

    struct Lead;  // the thread-local record of a leading thread

private:
    // One worker as the relay sees it; shared with the thread in a call on it,
    // which may outlive stop().
    struct Lane {
        std::shared_ptr<boost::asio::io_context> io;
        // Steady-clock ticks when the leader's call began; 0: no call; kTaken:
        // the supervisor took the worker away from the thread in the call.
        // The leader publishes its start through supervisorAsleep_ and clears
        // it, the supervisor looks at it there and claims it.
        std::atomic<std::int64_t> callSince{0};
        std::atomic<int> leaderTid{0};  // the leading thread's id, set when it takes the lane
        std::atomic<std::uint64_t> starts{0};  // calls begun; written by the leader only
        bool ended = false;  // under mutex_: the io_context ran out of work
        std::int64_t stallCounted = 0;  // under mutex_: the call start last counted as a no-spare stall
    };
    static constexpr std::int64_t kTaken = -1;
    // One relay thread. lane is set under mutex_ when it is given a worker.
    struct Runner {
        std::thread thread;
        std::shared_ptr<Lane> lane;
        std::condition_variable wake;
    };
    void run(Runner &self);
    bool lead(const std::shared_ptr<Lane> &lane);  // true: handed off, false: the io_context ran out
    void supervise();
    void give(const std::shared_ptr<Lane> &lane);  // under mutex_
    bool anyCall() const;                          // under mutex_
    std::uint64_t callsStarted() const;            // under mutex_
    void callStarted(Lane &lane, std::int64_t since);  // publishes the start; wakes the supervisor

    const int maxThreads_;
    const std::unique_ptr<metrics::ServerFigures> ownFigures_;  // none when figures were given (they are large)
    metrics::ServerFigures &figures_;    // lock-free
    // Guards lanes_, runners_, spares_, running_, stopping_ and the Lane ended flags.
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // a lane ended, or the supervisor has work
    std::vector<std::shared_ptr<Lane>> lanes_;
    std::vector<std::unique_ptr<Runner>> runners_;
    std::vector<Runner *> spares_;
    bool running_ = false;   // between start and stop
    bool closing_ = false;   // the destructor: every thread leaves
    std::thread supervisor_;
    // The supervisor asleep without a time-out: a leader starting a call is
    // seen by the supervisor's look or wakes it (sleep_flag.h).
    SleepFlag supervisorAsleep_;
};

}  // namespace raven::engine
