// The relay's supervisor sleeps only after a look that found no call, and a
// leader starting a call wakes it only when it sleeps. Two threads race the
// two sides round after round: a call start that the look missed and that
// woke nobody is a lost wake-up; the payload, a plain word written before the
// publish and read after a look that saw it, races under ThreadSanitizer
// unless the publish and the look order it.
#include "host/http/sleep_flag.h"

#include "tests/support/lockstep.h"
#include "tests/support/own_test_child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace raven::engine {
namespace {

using namespace std::chrono_literals;

struct Tally {
    std::uint64_t rounds = 0;
    std::uint64_t lost = 0;  // neither seen nor woken
    std::uint64_t torn = 0;  // seen, with a payload not of its round
};

// Round r: the worker publishes r while the sleeper arms and looks, shifted
// a little differently each odd round; each even round the sleeper looks
// only once the publish is there, so that the look must bring the payload.
// Until `rounds` are done or the time is up, whichever first.
template <SleepOrders O>
Tally race(std::uint64_t rounds, std::chrono::milliseconds budget) {
    BasicSleepFlag<O> flag;
    std::atomic<std::uint64_t> slot{0};
    std::uint64_t payload = 0;  // the worker's, before its publish
    // The worker's each round: 2r, plus 1 when it took the wake-up on itself.
    // It goes to the sleeper unordered, so it carries its round.
    std::atomic<std::uint64_t> woke{0};
    std::atomic<bool> done{false};  // the sleeper's, before each round
    test::Lockstep step;            // the sleeper leads
    std::thread worker([&] {
        for (std::uint64_t r = 1;; ++r) {
            step.meet(0, 2 * r - 1);
            if (done.load(std::memory_order_relaxed)) return;
            payload = r;
            woke.store(2 * r + (flag.publish(slot, r) ? 1 : 0), std::memory_order_relaxed);
            step.meet(0, 2 * r);
        }
    });
    Tally tally;
    auto end = std::chrono::steady_clock::now() + budget;
    for (std::uint64_t r = 1;; ++r) {
        done.store(r > rounds || (r % 16 == 0 && std::chrono::steady_clock::now() > end),
                   std::memory_order_relaxed);
        step.meet(1, 2 * r - 1);
        if (done.load(std::memory_order_relaxed)) break;
        if (r % 2 == 0)
            test::Lockstep::until([&] { return slot.load(std::memory_order_relaxed) == r; });
        else
            test::Lockstep::pause(static_cast<int>(r / 2 % 8) * 16);
        flag.arm();
        bool seen = flag.look(slot) == r;
        if (seen && payload != r) ++tally.torn;
        step.meet(1, 2 * r);
        std::uint64_t w = 0;
        test::Lockstep::until([&] { return (w = woke.load(std::memory_order_relaxed)) / 2 == r; });
        if (!seen && w % 2 == 0) ++tally.lost;
        flag.disarm();
        tally.rounds = r;
    }
    worker.join();
    return tally;
}

TEST(SleepFlag, EveryPublishIsSeenOrWakesTheSleeper) {
    Tally tally = race<SleepOrders{}>(200'000, 1500ms);
    EXPECT_EQ(tally.lost, 0u) << "of " << tally.rounds << " rounds";
    EXPECT_EQ(tally.torn, 0u) << "of " << tally.rounds << " rounds";
}

// The leader's publish relaxed: the supervisor's look no longer orders what
// the leader wrote before it (the payload races). Run only as a child of the
// test below.
TEST(SleepFlag, DISABLED_RelaxedPublish) {
    Tally tally = race<SleepOrders{.publish = std::memory_order_relaxed}>(2000, 500ms);
    EXPECT_EQ(tally.lost, 0u);
    EXPECT_EQ(tally.torn, 0u);
}

TEST(SleepFlag, RelaxedPublishIsCaught) {
    test::expectRaceReported("DISABLED_RelaxedPublish");
}

}  // namespace
}  // namespace raven::engine
