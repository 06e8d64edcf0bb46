#include "host/http/worker_loads.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Places n connections taken in by `taker`, as the accept loop does.
void takeIn(WorkerLoads &loads, std::size_t taker, int n, int cpu = kUnknown) {
    for (int i = 0; i < n; ++i) loads.opened(loads.pick(taker, cpu));
}

// Arrivals named by processor ("0101..."), each taken in by worker 0; the
// worker each went to, as the same digits.
std::string arrive(WorkerLoads &loads, const std::string &cpus) {
    std::string went;
    for (char c : cpus) {
        std::size_t to = loads.pick(0, c - '0');
        loads.opened(to);
        went += static_cast<char>('0' + to);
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
            for (int i = 0; i < c.open[w]; ++i) loads.opened(w);
        EXPECT_EQ(loads.pick(c.taker, kUnknown), c.expected) << "taker " << c.taker;
    }
}

// A pool opened at once, every connection taken in by the one worker awake,
// or all come in on one processor (one receive queue, one client thread).
TEST(WorkerLoads, ABurstFromOneWorkerOrOneProcessorEndsSpreadOverAll) {
    for (int cpu : {kUnknown, 1, 4}) {
        WorkerLoads loads(3);
        takeIn(loads, 0, 64, cpu);
        std::vector<int> open = opens(loads, 3);
        auto [least, most] = std::minmax_element(open.begin(), open.end());
        EXPECT_LE(*most - *least, WorkerLoads::kSlack + 1) << "cpu " << cpu;
        EXPECT_EQ(open[0] + open[1] + open[2], 64);
    }
}

// Two client threads on two processors: once both have come in, each
// connection goes to its processor's worker, even within a run from one of
// them; before that, the first run is balanced from its processor's worker.
TEST(WorkerLoads, ConnectionsFollowTheirProcessorWhileArrivalsAreSpread) {
    WorkerLoads loads(2);
    EXPECT_EQ(arrive(loads, "1111"), "1101");  // one processor so far: balanced
    EXPECT_EQ(arrive(loads, "0000"), "0000");
    EXPECT_EQ(arrive(loads, "0101010111111111110000000000"), "0101010111111111110000000000");
    // Processors past the workers fold onto them.
    EXPECT_EQ(arrive(loads, "2323"), "0101");
}

// Locality ends when arrivals stop covering every worker: a watchdog's odd
// connection from elsewhere does not turn it on, and a long run from one
// processor turns it off once the earlier arrivals have faded.
TEST(WorkerLoads, ArrivalsOnOneProcessorWithAStrayAreBalanced) {
    WorkerLoads loads(2);
    std::string cpus(100, '0');
    cpus[50] = '1';
    arrive(loads, cpus);
    std::vector<int> open = opens(loads, 2);
    EXPECT_LE(std::abs(open[0] - open[1]), WorkerLoads::kSlack + 1);

    WorkerLoads faded(2);
    std::string even;
    for (int i = 0; i < 500; ++i) even += "01";
    arrive(faded, even);
    arrive(faded, std::string(4 * WorkerLoads::kDecayEvery, '0'));
    EXPECT_EQ(arrive(faded, "000000"), "101010") << "opens " << faded.open(0) << "/" << faded.open(1);
}

TEST(WorkerLoads, ClosesAndResetsTakeConnectionsOff) {
    WorkerLoads loads(2);
    takeIn(loads, 1, 10);
    for (int i = 0; i < 5; ++i) loads.closed(0);
    EXPECT_EQ(loads.pick(1, kUnknown), 0u);  // worker 0 is now well behind
    loads.reset();
    EXPECT_EQ(opens(loads, 2), (std::vector<int>{0, 0}));
    // A reset forgets the arrivals too: locality starts over.
    arrive(loads, "01010101");
    loads.reset();
    EXPECT_EQ(arrive(loads, "111"), "110");
    loads.reset();
    // An index past the workers is ignored, never counted.
    loads.opened(7);
    loads.closed(7);
    EXPECT_EQ(loads.pick(7, 1), 0u);
    EXPECT_EQ(opens(loads, 2), (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace raven::engine
