// RequestProtection: the cost of one request's test (admit: the limit test
// and the count, for one address) with an empty window and with 100,000 asks already in it,
// spread over 10,000 addresses and all 60 seconds of the window. The two
// should cost the same: counting must not grow with the load.
#include "host/http/request_protection.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kWindowSeconds = 60;
constexpr int kAsksInWindow = 100000;
constexpr int kAddresses = 10000;
constexpr int kLimit = 1 << 30;  // on, but never reached: every test runs in full

std::string addressOf(int i) {
    return "10." + std::to_string(i >> 16 & 0xFF) + "." + std::to_string(i >> 8 & 0xFF) + "." +
           std::to_string(i & 0xFF);
}

// A window holding `asks` asks, spread evenly over its seconds and addresses.
std::unique_ptr<raven::RequestProtection> filledWindow(int asks) {
    auto p = std::make_unique<raven::RequestProtection>();
    p->configure(kWindowSeconds, kLimit);
    std::vector<std::string> addresses;
    for (int i = 0; i < kAddresses; ++i) addresses.push_back(addressOf(i));
    int next = 0;
    for (int second = 0; second < kWindowSeconds; ++second) {
        int upTo = static_cast<int>(static_cast<long long>(asks) * (second + 1) / kWindowSeconds);
        for (; next < upTo; ++next) p->record(addresses[static_cast<std::size_t>(next % kAddresses)]);
        if (second + 1 < kWindowSeconds) p->tick();
    }
    return p;
}

void protectionTest(benchmark::State &state, int asks) {
    auto protection = filledWindow(asks);
    // An address that already asked (in the full window) and is looked up among the others.
    const std::string address = addressOf(4242);
    int before = protection->count(address);
    if (asks > 0 && before != asks / kAddresses) {
        state.SkipWithError("the window does not hold the asks it was given");
        return;
    }
    for (auto _ : state) {
        bool admitted = protection->admit(address);
        benchmark::DoNotOptimize(admitted);
    }
    if (protection->count(address) != before + static_cast<int>(state.iterations()))
        state.SkipWithError("the asks were not counted");
    state.SetItemsProcessed(state.iterations());
}

void BM_ProtectionEmptyWindow(benchmark::State &state) { protectionTest(state, 0); }
void BM_ProtectionFullWindow(benchmark::State &state) { protectionTest(state, kAsksInWindow); }

BENCHMARK(BM_ProtectionEmptyWindow);
BENCHMARK(BM_ProtectionFullWindow);

}  // namespace

BENCHMARK_MAIN();
