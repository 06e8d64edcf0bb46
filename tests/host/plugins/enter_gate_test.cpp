// A request thread entering a plug-in against the console withdrawing it
// (enter_gate.h). Two threads race the two sides round after round: a thread still inside once withdraw
// returned would call into a released module; the module, a plain word the
// withdrawer rewrites once withdraw returned and the thread reads inside,
// races under ThreadSanitizer unless leaving orders the read before the
// withdrawer's return.
#include "host/plugins/enter_gate.h"

#include "tests/support/lockstep.h"
#include "tests/support/own_test_child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace raven {
namespace {

using namespace std::chrono_literals;

struct Tally {
    std::uint64_t rounds = 0;
    std::uint64_t entered = 0;
    std::uint64_t late = 0;  // inside while withdraw had returned
    std::uint64_t torn = 0;  // inside, the module already released
};

// Round r: the thread enters, reads the module and leaves while the
// withdrawer withdraws, releases the module (its word becomes r) and reopens.
// Each odd round the two are shifted a little differently; each even round
// the withdrawer starts only once the thread left, so that only the gate
// orders the thread's read before the release.
template <GateOrders O>
Tally race(std::uint64_t rounds, std::chrono::milliseconds budget) {
    BasicEnterGate<O> gate;
    std::uint64_t module = 0;           // the withdrawer's once withdraw returned; the thread's inside
    std::atomic<bool> returned{false};  // withdraw returned, the gate not yet reopened
    std::atomic<std::uint64_t> out{0};  // the last round the thread is done with (unordered)
    std::atomic<bool> done{false};  // the withdrawer's, before each round
    test::Lockstep step;                // the withdrawer leads
    Tally tally;                        // the thread's counts, read once it is joined
    std::thread entering([&] {
        for (std::uint64_t r = 1;; ++r) {
            step.meet(0, 2 * r - 1);
            if (done.load(std::memory_order_relaxed)) return;
            if (r % 2 == 1) test::Lockstep::pause(static_cast<int>(r / 2 % 4) * 32);
            if (gate.enter()) {
                ++tally.entered;
                if (module != r - 1) ++tally.torn;
                test::Lockstep::pause(16);  // long enough to see a withdrawer that did not wait
                if (returned.load()) ++tally.late;
                gate.leave();
            }
            out.store(r, std::memory_order_relaxed);
            step.meet(0, 2 * r);
        }
    });
    auto end = std::chrono::steady_clock::now() + budget;
    for (std::uint64_t r = 1;; ++r) {
        done.store(r > rounds || (r % 16 == 0 && std::chrono::steady_clock::now() > end),
                   std::memory_order_relaxed);
        step.meet(1, 2 * r - 1);
        if (done.load(std::memory_order_relaxed)) break;
        if (r % 2 == 0)
            test::Lockstep::until([&] { return out.load(std::memory_order_relaxed) == r; });
        else
            test::Lockstep::pause(static_cast<int>(r / 8 % 4) * 32);
        gate.withdraw();
        returned.store(true);
        module = r;
        step.meet(1, 2 * r);
        returned.store(false);
        gate.reopen();
        tally.rounds = r;
    }
    entering.join();
    return tally;
}

TEST(EnterGate, NoThreadIsInsideOnceWithdrawReturned) {
    Tally tally = race<GateOrders{}>(100'000, 1500ms);
    EXPECT_EQ(tally.late, 0u) << "of " << tally.entered << " entered";
    EXPECT_EQ(tally.torn, 0u) << "of " << tally.entered << " entered";
    EXPECT_GT(tally.entered, 0u) << "of " << tally.rounds << " rounds";
}

// A leaving thread's count out relaxed: what it did inside no longer comes
// before the withdrawer's return (the module races). Run only as a child of
// the test below.
TEST(EnterGate, DISABLED_RelaxedCountOut) {
    Tally tally = race<GateOrders{.countOut = std::memory_order_relaxed}>(2000, 500ms);
    EXPECT_EQ(tally.late, 0u);
    EXPECT_EQ(tally.torn, 0u);
}

TEST(EnterGate, RelaxedCountOutIsCaught) {
    test::expectRaceReported("DISABLED_RelaxedCountOut");
}

}  // namespace
}  // namespace raven
