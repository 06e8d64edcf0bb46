#include "host/http/request_hold.h"

#include "tests/support/lockstep.h"
#include "tests/support/own_test_child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace raven::engine {
namespace {

using namespace std::chrono_literals;

using Step = RequestHold::Step;
const auto kNow = RequestHold::Clock::now();

// Input the parser stopped at because a request is in work.
template <HoldOrders O>
void keepBlocked(BasicRequestHold<O> &hold, std::string_view bytes) {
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
// of them goes on with it, every time. Two threads race the two sides round
// after round. Two plain words go across only through the hold: the input,
// which the answer stands in for the callback and reads once end() reported
// the ask, and the answer's own word, written before end() and read by a
// worker that found the hold over; under ThreadSanitizer either races unless
// the hold orders it.
struct Tally {
    std::uint64_t rounds = 0;
    std::uint64_t both = 0;     // the worker took the input and the answer was asked to call back
    std::uint64_t neither = 0;  // nobody goes on with the input
    std::uint64_t torn = 0;     // went on with an input or an answer not of its round
    std::uint64_t taken = 0;    // rounds the worker went on itself
    std::uint64_t called = 0;   // rounds the answer called back
};

// Round r: the worker begins the hold, then meets the answer; it puts the
// round's input, asks, and goes on or not, while the answer writes its word
// and ends the hold. Rounds r % 4 == 0 the worker asks only once the hold
// ended (it must see the answer's word); r % 4 == 2 the answer ends only once
// the worker asked (it must see the input); odd rounds one side is shifted a
// little differently each time. Until `rounds` are done or the time is up,
// whichever first.
template <HoldOrders O>
Tally race(std::uint64_t rounds, std::chrono::milliseconds budget) {
    BasicRequestHold<O> hold;
    std::uint64_t answer = 0;  // the answering thread's, before its end()
    // The answer's each round: 2r, plus 1 when it was asked to call back. It
    // also orders the answer's round before the worker's next one.
    std::atomic<std::uint64_t> calledBack{0};
    std::atomic<std::uint64_t> ended{0};  // the last round the answer ended (unordered)
    std::atomic<std::uint64_t> asked{0};  // the last round the worker asked (unordered)
    std::atomic<bool> done{false};        // the worker's, before each round
    test::Lockstep step;                  // the worker leads
    std::uint64_t answerTorn = 0;         // the answer's, read once it is joined
    std::thread answering([&] {
        for (std::uint64_t r = 1;; ++r) {
            step.meet(0, 2 * r - 1);
            if (done.load(std::memory_order_relaxed)) return;
            if (r % 4 == 2)
                test::Lockstep::until([&] { return asked.load(std::memory_order_relaxed) == r; });
            else if (r % 4 == 3)
                test::Lockstep::pause(static_cast<int>(r / 4 % 8) * 16);
            answer = r;
            bool called = hold.end(kNow);
            if (called) {
                // The callback goes on with the input.
                if (hold.input() != std::to_string(r)) ++answerTorn;
                hold.taken(hold.input().size());
            }
            ended.store(r, std::memory_order_relaxed);
            calledBack.store(2 * r + (called ? 1 : 0), std::memory_order_release);
            step.meet(0, 2 * r);
        }
    });
    Tally tally;
    auto end = std::chrono::steady_clock::now() + budget;
    for (std::uint64_t r = 1;; ++r) {
        hold.begin();  // before the answer can come
        done.store(r > rounds || (r % 16 == 0 && std::chrono::steady_clock::now() > end),
                   std::memory_order_relaxed);
        step.meet(1, 2 * r - 1);
        if (done.load(std::memory_order_relaxed)) break;
        if (r % 4 == 0)
            test::Lockstep::until([&] { return ended.load(std::memory_order_relaxed) == r; });
        else if (r % 4 == 1)
            test::Lockstep::pause(static_cast<int>(r / 4 % 8) * 16);
        keepBlocked(hold, std::to_string(r));
        bool goesOn = hold.next(false) == Step::Take;
        if (goesOn) {
            if (answer != r) ++tally.torn;
            hold.taken(hold.input().size());
        }
        asked.store(r, std::memory_order_relaxed);
        std::uint64_t c = 0;
        test::Lockstep::until([&] { return (c = calledBack.load(std::memory_order_acquire)) / 2 == r; });
        bool called = c % 2 == 1;
        tally.both += goesOn && called;
        tally.neither += !goesOn && !called;
        tally.taken += goesOn;
        tally.called += called;
        tally.rounds = r;
        step.meet(1, 2 * r);
    }
    answering.join();
    tally.torn += answerTorn;
    return tally;
}

TEST(RequestHold, WorkerAndAnswerNeverBothOrNeitherGoOn) {
    Tally tally = race<HoldOrders{}>(200'000, 1500ms);
    EXPECT_EQ(tally.both, 0u) << "of " << tally.rounds << " rounds";
    EXPECT_EQ(tally.neither, 0u) << "of " << tally.rounds << " rounds";
    EXPECT_EQ(tally.torn, 0u) << "of " << tally.rounds << " rounds";
    // Rounds 4k and 4k + 2 go each way for sure.
    EXPECT_GT(tally.taken, 0u) << "of " << tally.rounds << " rounds";
    EXPECT_GT(tally.called, 0u) << "of " << tally.rounds << " rounds";
}

// The same rounds with one side weakened; run only as children of the test
// below. The ask relaxed: the callback's input races. The end relaxed, or the
// worker's reads of the word: a worker going on itself no longer sees the
// answer's word.
template <HoldOrders O>
void expectClean() {
    Tally tally = race<O>(2000, 500ms);
    EXPECT_EQ(tally.both, 0u);
    EXPECT_EQ(tally.neither, 0u);
    EXPECT_EQ(tally.torn, 0u);
}

TEST(RequestHold, DISABLED_RelaxedAsk) { expectClean<HoldOrders{.ask = std::memory_order_relaxed}>(); }
TEST(RequestHold, DISABLED_RelaxedEnd) { expectClean<HoldOrders{.end = std::memory_order_relaxed}>(); }
TEST(RequestHold, DISABLED_RelaxedLook) { expectClean<HoldOrders{.look = std::memory_order_relaxed}>(); }

TEST(RequestHold, WeakenedOrdersAreCaught) {
    for (const char *weakened : {"DISABLED_RelaxedAsk", "DISABLED_RelaxedEnd", "DISABLED_RelaxedLook"})
        test::expectRaceReported(weakened);
}

}  // namespace
}  // namespace raven::engine
