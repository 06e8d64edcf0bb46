// The frames an HTTP/2 client sends cheaply that cost the server work or an
// answer: resets (each may have started a request), SETTINGS and PING
// (each is acknowledged), PRIORITY and DATA frames that carry nothing. Each
// kind has a budget that refills with time; a client past any of them is
// flooding, and its connection ends.
//
// Threads: the connection's worker.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

namespace raven::engine {

class H2FloodGuard {
public:
    using Clock = std::chrono::steady_clock;
    enum Kind : std::size_t { Reset, Settings, Ping, Priority, EmptyData, kKinds };

    // What a kind may send at once, and how much of that comes back each second.
    struct Budget {
        double burst;
        double perSecond;
    };
    static constexpr std::array<Budget, kKinds> kBudgets{{
        {200, 33},   // resets: a browser cancels a page's requests, not thousands
        {100, 10},   // SETTINGS
        {100, 10},   // PING
        {500, 100},  // PRIORITY: browsers send a few per request
        {100, 10},   // DATA without bytes and without the stream's end
    }};

    explicit H2FloodGuard(Clock::time_point now) {
        for (std::size_t k = 0; k < kKinds; ++k) buckets_[k] = {kBudgets[k].burst, now};
    }

    // One frame of the kind at `now`; false: past the budget.
    bool allow(Kind kind, Clock::time_point now) {
        Bucket &b = buckets_[kind];
        std::chrono::duration<double> passed = now - b.at;
        if (passed.count() > 0) {
            b.tokens = std::min(kBudgets[kind].burst, b.tokens + passed.count() * kBudgets[kind].perSecond);
            b.at = now;
        }
        if (b.tokens < 1) return false;
        b.tokens -= 1;
        return true;
    }

private:
    struct Bucket {
        double tokens;
        Clock::time_point at;
    };
    std::array<Bucket, kKinds> buckets_;
};

}  // namespace raven::engine
