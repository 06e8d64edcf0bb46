// The lock-free figures the host counts on its request path: sharded
// counters, gauges and fixed-bucket histograms. Each shard sits on a cache
// line of its own and a thread always adds to the same shard, so two engine
// threads counting the same figure never share a line; a reader sums the
// shards. prometheus-cpp's own Counter shares one line between threads and
// its Histogram takes a mutex per observation, so those serve only the
// scrape (collector.h), never the request path.
//
// Threads: every operation from any thread, no lock; adds are relaxed, so a
// reader sees each add eventually and a sum may lag a moment behind.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace raven::metrics {

inline constexpr std::size_t kShards = 16;

// The calling thread's shard, fixed at its first use.
std::size_t threadShard();

// A count that only grows (requests, bytes, calls).
class Counter {
public:
    void add(std::uint64_t n = 1) { shards_[threadShard()].value.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const;

private:
    struct alignas(64) Shard {
        std::atomic<std::uint64_t> value{0};
    };
    std::array<Shard, kShards> shards_;
};

// A level that goes up and down (open connections, busy threads); each
// shard may go below zero, their sum does not.
class Gauge {
public:
    void add(std::int64_t n) { shards_[threadShard()].value.fetch_add(n, std::memory_order_relaxed); }
    std::int64_t value() const;

private:
    struct alignas(64) Shard {
        std::atomic<std::int64_t> value{0};
    };
    std::array<Shard, kShards> shards_;
};

// Observations in seconds, counted into buckets by fixed upper bounds (at
// most kMaxBuckets, ascending); the sum is kept in nanoseconds.
class Histogram {
public:
    static constexpr std::size_t kMaxBuckets = 14;
    explicit Histogram(std::initializer_list<double> bounds);
    explicit Histogram(const std::vector<double> &bounds);

    void observe(std::chrono::nanoseconds elapsed);
    void observeSeconds(double seconds);

    struct Snapshot {
        std::vector<double> bounds;
        std::vector<std::uint64_t> cumulative;  // per bound, then +Inf (the count)
        double sumSeconds = 0;
    };
    Snapshot snapshot() const;

private:
    void put(std::size_t bucket, std::uint64_t nanos);

    struct alignas(64) Shard {
        std::array<std::atomic<std::uint64_t>, kMaxBuckets + 1> buckets{};  // the last: above every bound
        std::atomic<std::uint64_t> sumNanos{0};
    };
    std::array<std::int64_t, kMaxBuckets> boundNanos_{};
    std::size_t boundCount_ = 0;
    std::array<Shard, kShards> shards_;
};

// The buckets of request and call durations: 100 microseconds to 10 seconds.
const std::vector<double> &durationBuckets();

}  // namespace raven::metrics
