/*
 * Tests a per-address request counter over a sliding window of one-second buckets.
 * `configure(window, maximum)` sets how many ticks a recorded ask lasts and how many asks an
 * address may have in the window. `admit` refuses an address already at the maximum and records
 * only the asks it lets through. `record` and `count` add to and read an address's total directly.
 * `tick` drops the oldest bucket, and `start` runs a thread that ticks on its own.
 */
#include "host/http/request_protection.h"

#include <gtest/gtest.h>

namespace raven {
namespace {

// The host's step per request: test, and count only when not over.
bool ask(RequestProtection &p, const std::string &ip) { return p.admit(ip); }

// With a maximum of 8, asks 1 to 8 are admitted and the ninth is refused, so an address is over
// once its count equals the maximum.
TEST(RequestProtection, NinthAskOfOneAddressIsTheFirstIgnored) {
    RequestProtection p;
    p.configure(30, 8);
    for (int i = 1; i <= 8; ++i) EXPECT_TRUE(ask(p, "10.0.0.1")) << "ask " << i;
    EXPECT_FALSE(ask(p, "10.0.0.1"));
    EXPECT_FALSE(ask(p, "10.0.0.1"));
    EXPECT_EQ(p.count("10.0.0.1"), 8);  // ignored asks are not recorded
    EXPECT_TRUE(ask(p, "10.0.0.2"));   // another address has its own count
}

TEST(RequestProtection, AnAddressCountsOnlyItsOwnAsks) {
    RequestProtection p;
    p.configure(30, 8);
    for (int i = 0; i < 5; ++i) p.record("11.2.3.45");
    p.record("1.2.3.4");
    EXPECT_EQ(p.count("1.2.3.4"), 1);
    EXPECT_EQ(p.count("11.2.3.45"), 5);
    EXPECT_EQ(p.count("1.2.3.45"), 0);
    EXPECT_EQ(p.count(""), 0);
}

// Maximum 2 and two records under different case make one count of 2, already over the limit.
TEST(RequestProtection, LettersCompareWithoutCase) {
    RequestProtection p;
    p.configure(5, 2);
    p.record("FE80::1");
    p.record("fe80::1");
    EXPECT_EQ(p.count("Fe80::1"), 2);
    EXPECT_TRUE(p.isOverLimit("fe80::1"));
}

// Window 3, asks of 2, 1 and 3 with a tick after each: the third tick drops the first second's 2,
// leaving 4.
TEST(RequestProtection, AsksOfSeveralSecondsLeaveOneSecondAtATime) {
    RequestProtection p;
    p.configure(3, 100);
    const int perSecond[] = {2, 1, 3};
    for (int n : perSecond) {
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(ask(p, "10.0.0.9"));
            EXPECT_TRUE(ask(p, "10.0.0.8"));
        }
        p.tick();
    }
    // The window now holds the last two seconds (1 + 3), then the last (3), then none.
    for (int expected : {4, 3, 0}) {
        EXPECT_EQ(p.count("10.0.0.9"), expected);
        EXPECT_EQ(p.count("10.0.0.8"), expected);
        p.tick();
    }
    EXPECT_TRUE(ask(p, "10.0.0.9"));  // a forgotten address starts afresh
    EXPECT_EQ(p.count("10.0.0.9"), 1);
}

// A record is forgotten at the window's own tick, but windows of 1 and 0 still keep it until the
// second tick.
TEST(RequestProtection, AskStopsCountingAtTheNthTick) {
    struct Case {
        int window;
        int forgottenAtTick;
    };
    for (Case c : {Case{3, 3}, Case{30, 30}, Case{2, 2}, Case{1, 2}, Case{0, 2}}) {
        RequestProtection p;
        p.configure(c.window, 8);
        p.record("10.0.0.1");
        for (int t = 1; t < c.forgottenAtTick; ++t) {
            p.tick();
            ASSERT_EQ(p.count("10.0.0.1"), 1) << "window " << c.window << " tick " << t;
        }
        p.tick();
        EXPECT_EQ(p.count("10.0.0.1"), 0) << "window " << c.window;
    }
}

// The 8 admitted asks sit in one bucket; 30 ticks in all remove it, and the 5 refused asks added
// nothing.
TEST(RequestProtection, BurstPassesAgainOnceItsBucketsLeave) {
    RequestProtection p;
    p.configure(30, 8);
    for (int i = 0; i < 8; ++i) ask(p, "10.0.0.1");
    p.tick();
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(ask(p, "10.0.0.1"));  // ignored, not recorded
    for (int t = 0; t < 29; ++t) p.tick();
    EXPECT_EQ(p.count("10.0.0.1"), 0);
    EXPECT_TRUE(ask(p, "10.0.0.1"));
}

TEST(RequestProtection, MaximumZeroNeverIgnoresButStillRecords) {
    RequestProtection p;
    p.configure(30, 0);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(ask(p, "10.0.0.1"));
    EXPECT_EQ(p.count("10.0.0.1"), 100);
}

// The first start runs the thread and a second start is refused; polling waits up to 10 s in 100
// ms steps.
TEST(RequestProtection, TickThreadForgetsWithoutHelp) {
    RequestProtection p;
    p.configure(1, 1);
    p.record("10.0.0.1");
    ASSERT_TRUE(p.start());
    EXPECT_FALSE(p.start());
    // Window 1: gone at the second tick, about two seconds from now.
    for (int i = 0; i < 100 && p.count("10.0.0.1") != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(p.count("10.0.0.1"), 0);
}

}  // namespace
}  // namespace raven
