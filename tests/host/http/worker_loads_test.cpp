#include "host/http/worker_loads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace raven::engine {
namespace {

std::vector<int> opens(const WorkerLoads &loads, std::size_t workers) {
    std::vector<int> out;
    for (std::size_t i = 0; i < workers; ++i) out.push_back(loads.open(i));
    return out;
}

// Places n connections taken in by `taker`, as the accept loop does.
void takeIn(WorkerLoads &loads, std::size_t taker, int n) {
    for (int i = 0; i < n; ++i) loads.opened(loads.pick(taker));
}

TEST(WorkerLoads, TheTakerKeepsAConnectionUntilItIsAheadByMoreThanTheSlack) {
    struct Case {
        std::vector<int> open;  // by worker, before the pick
        std::size_t taker;
        std::size_t expected;
    };
    const Case cases[] = {
        {{0, 0}, 0, 0},
        {{1, 0}, 0, 0},        // ahead by the slack: kept
        {{2, 0}, 0, 1},        // ahead by more: the least loaded gets it
        {{5, 9, 3}, 1, 2},     // the least loaded of several
        {{4, 4, 4}, 2, 2},
        {{0, 7}, 0, 0},        // behind: kept
    };
    for (const Case &c : cases) {
        WorkerLoads loads(c.open.size());
        for (std::size_t w = 0; w < c.open.size(); ++w)
            for (int i = 0; i < c.open[w]; ++i) loads.opened(w);
        EXPECT_EQ(loads.pick(c.taker), c.expected) << "taker " << c.taker;
    }
}

// A pool opened at once, every connection taken in by the one worker awake.
TEST(WorkerLoads, ABurstTakenInByOneWorkerEndsSpreadOverAll) {
    WorkerLoads loads(3);
    takeIn(loads, 0, 64);
    std::vector<int> open = opens(loads, 3);
    auto [least, most] = std::minmax_element(open.begin(), open.end());
    EXPECT_LE(*most - *least, WorkerLoads::kSlack + 1);
    EXPECT_EQ(open[0] + open[1] + open[2], 64);
}

TEST(WorkerLoads, ClosesAndResetsTakeConnectionsOff) {
    WorkerLoads loads(2);
    takeIn(loads, 1, 10);
    for (int i = 0; i < 5; ++i) loads.closed(0);
    EXPECT_EQ(loads.pick(1), 0u);  // worker 0 is now well behind
    loads.reset();
    EXPECT_EQ(opens(loads, 2), (std::vector<int>{0, 0}));
    // An index past the workers is ignored, never counted.
    loads.opened(7);
    loads.closed(7);
    EXPECT_EQ(loads.pick(7), 0u);
    EXPECT_EQ(opens(loads, 2), (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace raven::engine
