#include "host/http/awaited_answer.h"

#include "tests/support/lockstep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace raven::engine {
namespace {

using namespace std::chrono_literals;

// Stands in for an exchange: its state is claimed by the first answer.
struct Request {
    std::atomic<bool> answered{false};
    // Sequentially consistent, as the exchange's claim.
    void claim() {
        bool open = false;
        answered.compare_exchange_strong(open, true);
    }
};

const auto kNow = AwaitedAnswer<Request>::Clock::now();

TEST(AwaitedAnswer, KeepsOneUntilForgottenOrClosed) {
    AwaitedAnswer<Request> awaited;
    auto first = std::make_shared<Request>();
    auto second = std::make_shared<Request>();
    EXPECT_FALSE(awaited.since());
    ASSERT_TRUE(awaited.keep(first, kNow));
    EXPECT_EQ(awaited.since(), kNow);
    awaited.forget(*second);  // not the one kept: nothing changes
    EXPECT_EQ(first.use_count(), 2);
    awaited.forget(*first);
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_FALSE(awaited.since());

    ASSERT_TRUE(awaited.keep(second, kNow));
    EXPECT_EQ(awaited.close(), second);  // handed back to be dropped
    EXPECT_FALSE(awaited.keep(first, kNow));  // closed: nothing more is kept
    EXPECT_EQ(first.use_count(), 1);
}

// A plug-in leaves its request for later on one thread while the answer
// comes on another: whatever the interleaving, an answered request is never
// left kept (it would hold its connection until the time-out). Two threads
// race the two sides round after round. There is no weakened run under
// ThreadSanitizer here: nothing but the item, under the lock, goes across on
// `kept_`, so a weakened order is no data race.
struct Tally {
    std::uint64_t rounds = 0;
    std::uint64_t leftKept = 0;  // answered, and still kept after both sides
    std::uint64_t keeperSaw = 0;  // rounds the keeper found the claim itself
};

// Round r: the keeper keeps a new request and looks at its state, while the
// answer claims it and forgets it. Rounds r % 4 == 0 the answer claims only
// once the keeper looked (the answer must let it go); r % 4 == 2 the keeper
// keeps only once the answer claimed (the keeper must); odd rounds one side
// is shifted a little differently each time. Until `rounds` are done or the
// time is up, whichever first.
template <AwaitOrders O>
Tally race(std::uint64_t rounds, std::chrono::milliseconds budget) {
    AwaitedAnswer<Request, O> awaited;
    std::shared_ptr<Request> request;     // the keeper's; the answer's in its round
    std::atomic<std::uint64_t> looked{0};  // the last round the keeper looked (unordered)
    // The last round the answer is done with: its round before the keeper's next.
    std::atomic<std::uint64_t> answered{0};
    std::atomic<bool> done{false};  // the keeper's, before each round
    test::Lockstep step;            // the keeper leads
    std::thread answer([&] {
        for (std::uint64_t r = 1;; ++r) {
            step.meet(0, 2 * r - 1);
            if (done.load(std::memory_order_relaxed)) return;
            Request &mine = *request;
            if (r % 4 == 0)
                test::Lockstep::until([&] { return looked.load(std::memory_order_relaxed) == r; });
            else if (r % 4 == 3)
                test::Lockstep::pause(static_cast<int>(r / 4 % 8) * 16);
            mine.claim();
            awaited.forget(mine);
            answered.store(r, std::memory_order_release);
            step.meet(0, 2 * r);
        }
    });
    Tally tally;
    auto end = std::chrono::steady_clock::now() + budget;
    for (std::uint64_t r = 1;; ++r) {
        request = std::make_shared<Request>();
        done.store(r > rounds || (r % 16 == 0 && std::chrono::steady_clock::now() > end),
                   std::memory_order_relaxed);
        step.meet(1, 2 * r - 1);
        if (done.load(std::memory_order_relaxed)) break;
        if (r % 4 == 2)
            test::Lockstep::until([&] { return request->answered.load(std::memory_order_relaxed); });
        else if (r % 4 == 1)
            test::Lockstep::pause(static_cast<int>(r / 4 % 8) * 16);
        awaited.keep(request, kNow);
        bool saw = request->answered.load();
        looked.store(r, std::memory_order_relaxed);
        if (saw) awaited.forget(*request);  // answered meanwhile
        tally.keeperSaw += saw;
        test::Lockstep::until([&] { return answered.load(std::memory_order_acquire) == r; });
        if (awaited.since()) {
            ++tally.leftKept;
            awaited.forget(*request);
        }
        tally.rounds = r;
        step.meet(1, 2 * r);
    }
    answer.join();
    return tally;
}

TEST(AwaitedAnswer, AnswerCrossingTheKeepNeverLeavesItKept) {
    Tally tally = race<AwaitOrders{}>(200'000, 1500ms);
    EXPECT_EQ(tally.leftKept, 0u) << "of " << tally.rounds << " rounds";
    // Rounds 4k + 2 the keeper lets go, rounds 4k the answer.
    EXPECT_GT(tally.keeperSaw, 0u) << "of " << tally.rounds << " rounds";
    EXPECT_LT(tally.keeperSaw, tally.rounds);
}

}  // namespace
}  // namespace raven::engine
