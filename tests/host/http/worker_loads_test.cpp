#include "host/http/worker_loads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace raven::engine {
namespace {

constexpr int kUnknown = -1;

std::vector<int> opens(const WorkerLoads &loads, std::size_t workers) {
    std::vector<int> out;
    for (std::size_t i = 0; i < workers; ++i) out.push_back(loads.open(i));
    return out;
}

// Connections that came in on the processors named ("0101..."), each taken
// in by worker 0 and placed; the worker each went to, as the same digits.
std::string arrive(WorkerLoads &loads, const std::string &cpus, std::vector<WorkerLoads::Place> *placed = nullptr) {
    std::string went;
    for (char c : cpus) {
        WorkerLoads::Place place = loads.pick(0, c - '0', false);
        loads.opened(place);
        if (placed) placed->push_back(place);
        went += static_cast<char>('0' + place.worker);
    }
    return went;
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
            for (int i = 0; i < c.open[w]; ++i) loads.opened({static_cast<WorkerLoads::Index>(w), WorkerLoads::kNoHome});
        WorkerLoads::Place place = loads.pick(c.taker, kUnknown, false);
        EXPECT_EQ(place.worker, c.expected) << "taker " << c.taker;
        EXPECT_EQ(place.home, WorkerLoads::kNoHome);
    }
}

// A pool opened at once, every connection taken in by the one worker awake,
// or all come in on one processor (one receive queue, one client thread).
TEST(WorkerLoads, ABurstFromOneWorkerOrOneProcessorEndsSpreadOverAll) {
    for (int cpu : {kUnknown, 1, 4}) {
        WorkerLoads loads(3);
        for (int i = 0; i < 64; ++i) loads.opened(loads.pick(0, cpu, false));
        std::vector<int> open = opens(loads, 3);
        auto [least, most] = std::minmax_element(open.begin(), open.end());
        EXPECT_LE(*most - *least, WorkerLoads::kSlack + 1) << "cpu " << cpu;
        EXPECT_EQ(open[0] + open[1] + open[2], 64);
    }
}

// Two client threads on two processors: once both have connections open,
// each connection goes to its processor's worker, even within a run from one
// of them; before that, they are balanced from the worker that took them in
// (0 here). Not to a home worker in a plug-in call, though.
TEST(WorkerLoads, ConnectionsFollowTheirProcessorWhileTheOpenOnesAreSpread) {
    WorkerLoads loads(2);
    EXPECT_EQ(arrive(loads, "1111"), "0010");  // one processor so far: balanced
    EXPECT_EQ(arrive(loads, "0000"), "1000");
    EXPECT_EQ(arrive(loads, "0101010111111111110000000000"), "0101010111111111110000000000");
    // Processors past the workers fold onto them.
    EXPECT_EQ(arrive(loads, "2323"), "0101");
    EXPECT_EQ(loads.homeOf(3), 1);
    EXPECT_EQ(loads.homeOf(kUnknown), WorkerLoads::kNoHome);

    EXPECT_EQ(loads.pick(0, 1, false).worker, 1);
    WorkerLoads::Place busy = loads.pick(0, 1, true);
    EXPECT_EQ(busy.worker, 0);
    EXPECT_EQ(busy.home, 1);  // still counted where it came in
}

// Locality needs connections from every worker's processors open now: one
// from elsewhere among many does not turn it on, and once the spread ones
// have closed a pool from one processor is balanced again.
TEST(WorkerLoads, ConnectionsFromOneProcessorWithAStrayAreBalanced) {
    WorkerLoads loads(2);
    std::string cpus(100, '0');
    cpus[50] = '1';
    arrive(loads, cpus);
    std::vector<int> open = opens(loads, 2);
    EXPECT_LE(std::abs(open[0] - open[1]), WorkerLoads::kSlack + 1);

    WorkerLoads later(2);
    std::vector<WorkerLoads::Place> placed;
    arrive(later, "0101010101010101", &placed);
    for (WorkerLoads::Place place : placed) later.closed(place);
    EXPECT_EQ(opens(later, 2), (std::vector<int>{0, 0}));
    EXPECT_EQ(arrive(later, "000000"), "001010");
}

TEST(WorkerLoads, ClosesAndResetsTakeConnectionsOff) {
    WorkerLoads loads(2);
    for (int i = 0; i < 10; ++i) loads.opened(loads.pick(1, kUnknown, false));
    for (int i = 0; i < 5; ++i) loads.closed({0, WorkerLoads::kNoHome});
    EXPECT_EQ(loads.pick(1, kUnknown, false).worker, 0u);  // worker 0 is now well behind
    loads.reset();
    EXPECT_EQ(opens(loads, 2), (std::vector<int>{0, 0}));
    // A reset forgets the homes too: locality starts over.
    arrive(loads, "01010101");
    loads.reset();
    EXPECT_EQ(arrive(loads, "111"), "001");
    loads.reset();
    // An index past the workers is ignored, never counted.
    loads.opened({7, 7});
    loads.closed({7, 7});
    EXPECT_EQ(loads.pick(7, 1, false).worker, 0u);
    EXPECT_EQ(opens(loads, 2), (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace raven::engine
