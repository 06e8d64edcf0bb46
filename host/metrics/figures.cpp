/*
 * Implements the sharded figures. Each thread takes a shard once, from a relaxed counter modulo
 * kShards, and all its adds land there; readers sum every shard without a lock. Histogram keeps
 * its bounds in nanoseconds, so bucketing compares integers, and a snapshot turns per-shard counts
 * into cumulative counts in seconds.
 */
#include "host/metrics/figures.h"

#include <algorithm>
#include <cmath>

namespace raven::metrics {

std::size_t threadShard() {
    static std::atomic<std::size_t> next{0};
    // The seventeenth thread to count shares shard 0 with the first, since 16 % 16 is 0.
    thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}

std::uint64_t Counter::value() const {
    std::uint64_t sum = 0;
    for (const Shard &s : shards_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
}

std::int64_t Gauge::value() const {
    std::int64_t sum = 0;
    for (const Shard &s : shards_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
}

Histogram::Histogram(std::initializer_list<double> bounds) : Histogram(std::vector<double>(bounds)) {}

Histogram::Histogram(const std::vector<double> &bounds) {
    for (double b : bounds) {
        // A fifteenth bound, or a bound that is not positive, infinite or NaN, ends the list
        // there, and every later bound is dropped.
        if (boundCount_ == kMaxBuckets || !(b > 0) || !std::isfinite(b)) break;
        auto nanos = static_cast<std::int64_t>(std::llround(b * 1e9));
        // A bound not above the previous one after rounding to nanoseconds also ends the list.
        if (boundCount_ > 0 && nanos <= boundNanos_[boundCount_ - 1]) break;  // ascending only
        boundNanos_[boundCount_++] = nanos;
    }
}

void Histogram::observe(std::chrono::nanoseconds elapsed) {
    std::int64_t nanos = std::max<std::int64_t>(elapsed.count(), 0);
    // A handful of bounds: a straight look is as quick as a binary search.
    std::size_t bucket = 0;
    while (bucket < boundCount_ && nanos > boundNanos_[bucket]) ++bucket;
    put(bucket, static_cast<std::uint64_t>(nanos));
}

void Histogram::observeSeconds(double seconds) {
    // NaN, negative and infinite values count as zero.
    if (!(seconds >= 0) || !std::isfinite(seconds)) seconds = 0;
    seconds = std::min(seconds, 1e9);  // far above any bound, and within the nanosecond range
    observe(std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)));
}

void Histogram::put(std::size_t bucket, std::uint64_t nanos) {
    Shard &s = shards_[threadShard()];
    s.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    s.sumNanos.fetch_add(nanos, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
    Snapshot out;
    std::array<std::uint64_t, kMaxBuckets + 1> counts{};
    std::uint64_t sumNanos = 0;
    for (const Shard &s : shards_) {
        // Buckets past boundCount_ are never written, so only those up to it are summed.
        for (std::size_t i = 0; i <= boundCount_; ++i) counts[i] += s.buckets[i].load(std::memory_order_relaxed);
        sumNanos += s.sumNanos.load(std::memory_order_relaxed);
    }
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < boundCount_; ++i) {
        running += counts[i];
        out.bounds.push_back(static_cast<double>(boundNanos_[i]) / 1e9);
        out.cumulative.push_back(running);
    }
    out.cumulative.push_back(running + counts[boundCount_]);
    out.sumSeconds = static_cast<double>(sumNanos) / 1e9;
    return out;
}

const std::vector<double> &durationBuckets() {
    static const std::vector<double> bounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                            0.025,  0.05,    0.1,    0.25,  1,      2.5,   10};
    return bounds;
}

}  // namespace raven::metrics
