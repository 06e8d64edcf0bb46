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
// once (its compare-exchange failed, or it found the word clear), or the
// callback (it succeeded). The ask releases, and end() acquires, the input
// the worker wrote before it; end() also releases, and the worker's reads of
// the word acquire, what the answer did before it, for the worker that finds
// the word clear. The worker pays one load per step, and the
// compare-exchange only when input waits for a hold; the answer one exchange.
//
// The orders are a parameter so a test can weaken one side and see it fail;
// the program uses RequestHold, the correct ones.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace raven::engine {

struct HoldOrders {
    std::memory_order ask = std::memory_order_acq_rel;   // the worker's compare-exchange adding kWanted
    std::memory_order look = std::memory_order_acquire;  // the worker's reads of the word
    std::memory_order end = std::memory_order_acq_rel;   // the answering thread's exchange to 0
};

// What the worker does next.
enum class HoldStep {
    Take,  // take up the waiting input now
    Read,  // read on (a hold with input waiting will call back)
    Stop,  // read nothing until called back (the hold's end or drained answers)
};

template <HoldOrders O = HoldOrders{}>
class BasicRequestHold {
public:
    using Clock = std::chrono::steady_clock;
    using Step = HoldStep;
    static constexpr std::size_t kMaxHeldInput = 65536;

    // Worker: a request goes into work.
    void begin() { state_.store(kHeld, std::memory_order_relaxed); }
    bool held() const { return state_.load(O.look) & kHeld; }
    // Worker: drops the hold and the input (the connection takes no more requests).
    void clear() {
        state_.store(0, std::memory_order_release);
        std::string().swap(input_);
        blocked_ = false;
        drainWait_ = false;
    }

    // Any thread: the request in work is done with, at `now`. True when the
    // worker asked to be called back: the caller must do so.
    bool end(Clock::time_point now) {
        endedAt_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        return state_.exchange(0, O.end) & kWanted;
    }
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
    void taken(std::size_t n) {
        input_.erase(0, n);
        if (input_.empty()) std::string().swap(input_);
    }

    // Worker: what to do next, given whether the answers are backed up.
    Step next(bool backedUp) {
        for (;;) {
            bool isHeld = held();  // once: the hold may end at any moment
            if (blocked_ && !isHeld && !backedUp) {
                blocked_ = false;
                return Step::Take;
            }
            if (backedUp) {
                // The client does not take its answers: it may not pile up more.
                drainWait_ = true;
                return Step::Stop;
            }
            if (blocked_ && isHeld) {
                bool full = input_.size() >= kMaxHeldInput;  // sized before the ask hands the input on
                if (!callBackWhenEnded()) continue;          // it ended meanwhile: take the input up now
                if (full) return Step::Stop;
            }
            return Step::Read;
        }
    }
    // Worker: the unsent answers drained to `belowHalf`; true when reading
    // had stopped for them: the caller takes up the input and reads on.
    bool drained(bool belowHalf) {
        if (!drainWait_ || !belowHalf) return false;
        drainWait_ = false;
        return true;
    }

private:
    static constexpr int kHeld = 1, kWanted = 2;

    bool callBackWhenEnded() {
        int found = state_.load(O.look);
        while (found & kHeld) {
            if (found & kWanted) return true;
            // A failed ask reads with the ask's order, acquire from acq_rel.
            if (state_.compare_exchange_weak(found, found | kWanted, O.ask)) return true;
        }
        return false;
    }

    std::atomic<int> state_{0};          // the worker's kHeld and kWanted; cleared by end() on any thread
    std::atomic<Clock::rep> endedAt_{0};  // written by end()
    std::string input_;                  // the worker's, or the callback's once end() reported kWanted
    bool blocked_ = false;               // the worker's
    bool drainWait_ = false;             // the worker's
};

using RequestHold = BasicRequestHold<>;

}  // namespace raven::engine
