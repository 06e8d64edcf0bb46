// EnterGate: request threads entering a plug-in against the console thread
// withdrawing it, so that its module can be released once withdraw returns.
//
// Entering thread: counts itself in (its shard's count), then reads the
// withdrawn mark; marked, it counts itself out again and stays away. It
// leaves by counting itself out, then reads the mark; marked, it wakes the
// withdrawer (under the gate's mutex).
// Withdrawer: under the mutex, marks the gate withdrawn, then reads the
// counts, and sleeps on the mutex until they are all zero.
//
// Both sides write, then read, each sequentially consistent: in the one
// order of the four, either the count comes before the withdrawer's read
// (the withdrawer waits for that thread) or the mark comes before the
// thread's read (it stays away, or wakes the withdrawer on leaving). So no
// thread is inside once withdraw returned, until reopen. The count out also
// releases, and the withdrawer's read acquires, what the thread did inside:
// it all happens before withdraw returns. An entering thread pays one
// read-modify-write and one load, as does a leaving one; the mutex only
// while a withdrawal waits.
//
// The orders are a parameter so a test can weaken one side and see it fail;
// the program uses EnterGate, the correct ones.
#pragma once

#include "host/metrics/figures.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace raven {

struct GateOrders {
    std::memory_order countIn = std::memory_order_seq_cst;   // an entering thread's count
    std::memory_order check = std::memory_order_seq_cst;     // its read of the mark, entering and leaving
    std::memory_order countOut = std::memory_order_seq_cst;  // its count out
    std::memory_order mark = std::memory_order_seq_cst;      // the withdrawer's mark
    std::memory_order counts = std::memory_order_seq_cst;    // the withdrawer's read of the counts
};

template <GateOrders O = GateOrders{}>
class BasicEnterGate {
public:
    // Any thread. True: inside until this thread calls leave(); false: the
    // gate is withdrawn, the thread is not inside.
    bool enter() {
        std::atomic<int> &inside = shards_[metrics::threadShard()].inside;
        inside.fetch_add(1, O.countIn);
        if (!withdrawn_.load(O.check)) return true;
        inside.fetch_sub(1, O.countOut);  // the withdrawer may be waiting for this count to go
        wakeWithdrawer();
        return false;
    }
    void leave() {
        shards_[metrics::threadShard()].inside.fetch_sub(1, O.countOut);
        if (withdrawn_.load(O.check)) wakeWithdrawer();
    }

    // One thread at a time (the console): marks the gate, then waits until no
    // thread is inside. Until reopen, enter() returns false.
    void withdraw() {
        std::unique_lock lock(mutex_);
        withdrawn_.store(true, O.mark);
        idle_.wait(lock, [this] { return inside() == 0; });
    }
    // The withdrawer again, once done with what it withdrew the gate for.
    void reopen() { withdrawn_.store(false, std::memory_order_release); }

private:
    int inside() const {
        int n = 0;
        for (const auto &shard : shards_) n += shard.inside.load(O.counts);
        return n;
    }
    void wakeWithdrawer() {
        std::lock_guard lock(mutex_);
        idle_.notify_all();
    }

    // Threads inside, per thread shard: two threads never write the same line.
    struct alignas(64) Shard {
        std::atomic<int> inside{0};
    };
    std::array<Shard, metrics::kShards> shards_;
    std::atomic<bool> withdrawn_{false};  // written by the withdrawer only
    std::mutex mutex_;                    // the withdrawer's sleep
    std::condition_variable idle_;        // under mutex_: the last thread inside left
};

using EnterGate = BasicEnterGate<>;

}  // namespace raven
