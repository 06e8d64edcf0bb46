// The hold on a connection's next request while one is in work, and the
// input that waits meanwhile.
//
// While a request is in work its connection takes up no further request.
// It keeps reading, though, up to kMaxHeldInput, so that a client that goes
// away is noticed at once; what it reads waits here. Input also waits while
// the client does not take its answers (the connection's unsent bytes are
// over their bound): then nothing more is read until they drain.
//
// Threads: the connection's worker owns the input and calls everything but
// end() and endedAt(), which the thread that answers calls.
//
// The handshake between the worker and the answering thread is the state
// word. The worker sets kHeld before it hands the request on, so no answer
// can come before it. When input waits for the hold, the worker asks to be
// called back by adding kWanted with a compare-exchange from a held word,
// which fails once end() has cleared it. end() clears the word in one
// exchange and reports kWanted to its caller, which then calls the worker
// back. So exactly one side goes on with the waiting input: the worker at
// once (its compare-exchange failed), or the callback (it succeeded). Both
// sides are acquire-release: the worker's input is written before kWanted,
// and what the answer did is seen by the worker that finds the word clear.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace raven::engine {

class RequestHold {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxHeldInput = 65536;

    // What the worker does next.
    enum class Step {
        Take,  // take up the waiting input now
        Read,  // read on (a hold with input waiting will call back)
        Stop,  // read nothing until called back (the hold's end or drained answers)
    };

    // Worker: a request goes into work.
    void begin() { state_.store(kHeld, std::memory_order_relaxed); }
    bool held() const { return state_.load(std::memory_order_acquire) & kHeld; }
    // Worker: drops the hold and the input (the connection takes no more requests).
    void clear();

    // Any thread: the request in work is done with, at `now`. True when the
    // worker asked to be called back: the caller must do so.
    bool end(Clock::time_point now);
    // When end() last ran; the keep-alive time counts from it.
    Clock::time_point endedAt() const {
        return Clock::time_point(Clock::duration(endedAt_.load(std::memory_order_relaxed)));
    }

    // Worker: the input.
    std::string &input() { return input_; }
    bool inputWaits() const { return !input_.empty(); }
    // The input was cut short by the hold or the unsent answers (true), or
    // by the need of more bytes (false).
    void setBlocked(bool blocked) { blocked_ = blocked && !input_.empty(); }
    // The first n bytes of the input were taken; an emptied buffer is given
    // back, so idle connections keep none.
    void taken(std::size_t n);

    // Worker: what to do next, given whether the answers are backed up.
    Step next(bool backedUp);
    // Worker: the unsent answers drained to `belowHalf`; true when reading
    // had stopped for them: the caller takes up the input and reads on.
    bool drained(bool belowHalf);

private:
    static constexpr int kHeld = 1, kWanted = 2;
    bool callBackWhenEnded();

    std::atomic<int> state_{0};
    std::atomic<Clock::rep> endedAt_{0};
    std::string input_;
    bool blocked_ = false;
    bool drainWait_ = false;
};

}  // namespace raven::engine
