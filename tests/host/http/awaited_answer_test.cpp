#include "host/http/awaited_answer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace raven::engine {
namespace {

// Stands in for an exchange: its state is claimed by the first answer.
struct Request {
    std::atomic<bool> answered{false};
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
// left kept (it would hold its connection until the time-out).
TEST(AwaitedAnswer, AnswerCrossingTheKeepNeverLeavesItKept) {
    constexpr int kRounds = 20000;
    AwaitedAnswer<Request> awaited;
    std::vector<std::shared_ptr<Request>> requests;
    for (int i = 0; i < kRounds; ++i) requests.push_back(std::make_shared<Request>());
    std::atomic<int> started{0}, answered{0};
    std::thread answer([&] {
        for (int round = 0; round < kRounds; ++round) {
            while (started.load(std::memory_order_acquire) <= round) {
            }
            Request &r = *requests[round];
            r.answered.store(true);  // the claim
            awaited.forget(r);
            answered.store(round + 1, std::memory_order_release);
        }
    });
    int leftKept = 0;
    for (int round = 0; round < kRounds; ++round) {
        started.store(round + 1, std::memory_order_release);
        Request &r = *requests[round];
        awaited.keep(requests[round], kNow);
        if (r.answered.load()) awaited.forget(r);  // answered meanwhile
        while (answered.load(std::memory_order_acquire) <= round) {
        }
        if (awaited.since()) {
            ++leftKept;
            awaited.forget(r);
        }
    }
    answer.join();
    EXPECT_EQ(leftKept, 0);
}

}  // namespace
}  // namespace raven::engine
