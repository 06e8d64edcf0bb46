#include "host/http/request_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace raven::engine {
namespace {

using Step = RequestHold::Step;
const auto kNow = RequestHold::Clock::now();

// Input the parser stopped at because a request is in work.
void keepBlocked(RequestHold &hold, std::string_view bytes) {
    hold.input().append(bytes);
    hold.setBlocked(true);
}

TEST(RequestHold, IdleConnectionReadsAndHoldsNoBuffer) {
    RequestHold hold;
    EXPECT_FALSE(hold.held());
    EXPECT_EQ(hold.next(false), Step::Read);
    hold.input().assign("GET / HT");  // half a head waits for more bytes, not for a hold
    hold.setBlocked(false);
    EXPECT_EQ(hold.next(false), Step::Read);
    hold.taken(8);
    EXPECT_EQ(hold.input().capacity(), std::string().capacity());
}

TEST(RequestHold, InputDuringAHoldWaitsAndTheEndCallsTheWorkerBack) {
    RequestHold hold;
    hold.begin();
    EXPECT_EQ(hold.next(false), Step::Read);  // nothing waits: the read stays out for the client's end
    keepBlocked(hold, "GET /next HTTP/1.1\r\n\r\n");
    EXPECT_EQ(hold.next(false), Step::Read);  // below the bound: still reading
    EXPECT_EQ(hold.next(false), Step::Read);  // asking twice asks once
    EXPECT_TRUE(hold.end(kNow));              // the answer's thread calls the worker back
    EXPECT_EQ(hold.endedAt(), kNow);
    EXPECT_EQ(hold.next(false), Step::Take);
    hold.taken(hold.input().size());
    hold.setBlocked(false);
    EXPECT_EQ(hold.next(false), Step::Read);
}

TEST(RequestHold, HoldThatEndedBeforeTheWorkerAskedIsTakenUpByTheWorker) {
    RequestHold hold;
    hold.begin();
    EXPECT_FALSE(hold.end(kNow));  // nobody asked: no callback
    keepBlocked(hold, "GET / HTTP/1.1\r\n\r\n");  // stopped by the hold just before it ended
    EXPECT_EQ(hold.next(false), Step::Take);
}

TEST(RequestHold, FullInputStopsReadingUntilTheEnd) {
    RequestHold hold;
    hold.begin();
    keepBlocked(hold, std::string(RequestHold::kMaxHeldInput, 'x'));
    EXPECT_EQ(hold.next(false), Step::Stop);
    EXPECT_TRUE(hold.end(kNow));
    EXPECT_EQ(hold.next(false), Step::Take);
}

TEST(RequestHold, BackedUpAnswersStopReadingUntilTheyDrain) {
    RequestHold hold;
    keepBlocked(hold, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(hold.drained(true));  // nothing waited for a drain
    EXPECT_EQ(hold.next(true), Step::Stop);
    EXPECT_FALSE(hold.drained(false));  // not yet below half
    EXPECT_TRUE(hold.drained(true));
    EXPECT_FALSE(hold.drained(true));  // once
    EXPECT_EQ(hold.next(false), Step::Take);
}

TEST(RequestHold, ClearDropsHoldAndInput) {
    RequestHold hold;
    hold.begin();
    keepBlocked(hold, "x");
    EXPECT_EQ(hold.next(false), Step::Read);  // asked for a callback
    hold.clear();
    EXPECT_FALSE(hold.held());
    EXPECT_FALSE(hold.inputWaits());
    EXPECT_FALSE(hold.end(kNow));  // the callback asked for is gone with it
    EXPECT_EQ(hold.next(false), Step::Read);
}

// The worker stops for input while another thread ends the hold: exactly one
// of them goes on with it, every time. The two threads meet at each round's
// start, so their steps overlap as closely as the machine allows.
TEST(RequestHold, WorkerAndAnswerNeverBothOrNeitherGoOn) {
    constexpr int kRounds = 20000;
    std::vector<RequestHold> holds(kRounds);
    std::vector<char> calledBack(kRounds, 0);
    std::atomic<int> started{0}, answered{0};
    std::thread answer([&] {
        for (int round = 0; round < kRounds; ++round) {
            while (started.load(std::memory_order_acquire) <= round) {
            }
            calledBack[round] = holds[round].end(kNow);
            answered.store(round + 1, std::memory_order_release);
        }
    });
    int both = 0, neither = 0;
    for (int round = 0; round < kRounds; ++round) {
        RequestHold &hold = holds[round];
        hold.begin();
        keepBlocked(hold, "GET / HTTP/1.1\r\n\r\n");
        started.store(round + 1, std::memory_order_release);
        bool workerGoesOn = hold.next(false) == Step::Take;
        while (answered.load(std::memory_order_acquire) <= round) {
        }
        both += workerGoesOn && calledBack[round];
        neither += !workerGoesOn && !calledBack[round];
    }
    answer.join();
    EXPECT_EQ(both, 0);
    EXPECT_EQ(neither, 0);
}

}  // namespace
}  // namespace raven::engine
