// SleepFlag: a sleeper that looks for work before it sleeps, against workers
// that publish work and wake it only when it sleeps (the relay's supervisor
// against its leaders starting calls).
//
// Worker: publish() stores its work in a slot the sleeper looks at, then
// reads the flag; when it finds it set, it clears it and must wake the
// sleeper (notify under the sleeper's mutex).
// Sleeper: under that mutex, arm() sets the flag, then look() reads every
// slot; it sleeps only when it found no work, and disarm()s when it stays up.
//
// Both sides store, then load, each sequentially consistent: in the one order
// of the four, either the worker's store comes before the sleeper's look (the
// look sees the work) or the sleeper's flag comes before the worker's read
// (the worker wakes it). A sleeper asleep on work nobody told it of cannot
// happen. The publish also releases, and the look acquires, what the worker
// wrote before it (the relay: the leader's thread id that the supervisor asks
// the kernel about). The worker pays one store and one plain load; the
// exchange only while the sleeper sleeps.
//
// The orders are a parameter so a test can weaken one side and see it fail;
// the program uses SleepFlag, the correct ones.
#pragma once

#include <atomic>

namespace raven::engine {

struct SleepOrders {
    std::memory_order publish = std::memory_order_seq_cst;  // the worker's store of its work
    std::memory_order check = std::memory_order_seq_cst;    // the worker's read of the flag
    std::memory_order arm = std::memory_order_seq_cst;      // the sleeper's store of the flag
    std::memory_order look = std::memory_order_seq_cst;     // the sleeper's read of the work
};

template <SleepOrders O = SleepOrders{}>
class BasicSleepFlag {
public:
    // Worker: `work` goes into `slot`. True: the sleeper may be asleep and this
    // worker took the wake-up on itself (no other worker will also wake it).
    template <typename T>
    bool publish(std::atomic<T> &slot, T work) {
        slot.store(work, O.publish);
        // A plain read first: under load the sleeper is up, and the flag's
        // cache line stays shared between the workers instead of moving at
        // every publish.
        return asleep_.load(O.check) && asleep_.exchange(false, O.check);
    }

    // Sleeper, under the mutex it sleeps on: about to look, then sleep.
    void arm() { asleep_.store(true, O.arm); }
    template <typename T>
    T look(const std::atomic<T> &slot) const {
        return slot.load(O.look);
    }
    // Found work: stays up, workers need not wake it (only saves them the exchange).
    void disarm() { asleep_.store(false, std::memory_order_relaxed); }

private:
    std::atomic<bool> asleep_{false};  // set by the sleeper, cleared by either side
};

using SleepFlag = BasicSleepFlag<>;

}  // namespace raven::engine
