// Two threads that go through numbered steps together, as close in time as
// the machine lets them: a handshake's two sides then race each other every
// round. Each side says it reached a step, then spins until the other has
// (yielding after a while: on a loaded machine the other may be off the
// processor).
//
// Side 1 leads: what it did before a step happens before what side 0 does
// after it. Side 0's steps order nothing for side 1, so whatever side 0 hands
// over goes only through the handshake under test, and ThreadSanitizer sees
// it when that handshake's ordering is weakened.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace raven::test {

class Lockstep {
public:
    // side: 0 or 1, one thread each; steps go up by one from 1.
    void meet(int side, std::uint64_t step) {
        const bool leads = side == 1;
        reached_[side].step.store(step, leads ? std::memory_order_release : std::memory_order_relaxed);
        const std::atomic<std::uint64_t> &other = reached_[1 - side].step;
        until([&] { return other.load(leads ? std::memory_order_relaxed : std::memory_order_acquire) >= step; });
    }

    // Spins until `holds()`, yielding after a while.
    template <typename Condition>
    static void until(Condition holds) {
        for (int spins = 0; !holds(); ++spins) {
            if (spins < 2000)
                pause();
            else
                std::this_thread::yield();
        }
    }

    // Puts a side off by a few hundred cycles or more: a test that shifts
    // one side a different amount each round sees more orders of the two.
    static void pause(int times = 1) {
        for (int i = 0; i < times; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#else
            std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
        }
    }

private:
    struct alignas(64) Side {
        std::atomic<std::uint64_t> step{0};  // written by its own side only
    };
    Side reached_[2];
};

}  // namespace raven::test
