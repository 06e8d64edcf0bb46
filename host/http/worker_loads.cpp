/*
 * Keeps per-worker counts of open connections and of connections homed on each worker's CPU, and
 * chooses the worker for a new connection. pick keeps a connection on its CPU's worker while homed
 * connections stay spread, otherwise on the taker unless another worker has clearly fewer open.
 * The counts are relaxed atomics, so each scan sees approximate figures; opened and closed must
 * get the same Place for the counts to return to zero.
 */
#include "host/http/worker_loads.h"

#include <algorithm>

namespace raven::engine {

WorkerLoads::WorkerLoads(std::size_t workers)
    : size_(std::clamp<std::size_t>(workers, 1, kMostWorkers)), counts_(new Count[size_]) {}

WorkerLoads::Index WorkerLoads::homeOf(int cpu) const {
    // cpu 5 with 4 workers gives home 1; a negative cpu has no home.
    return cpu < 0 ? kNoHome : static_cast<Index>(static_cast<std::size_t>(cpu) % size_);
}

// Scans of the workers: as many as engine threads, not connections.
WorkerLoads::Place WorkerLoads::pick(std::size_t taker, int cpu, bool homeInCall) const {
    if (taker >= size_) return {};
    const Index home = homeOf(cpu);
    if (homeInCall) return {static_cast<Index>(taker), home};  // the taker is free: it is accepting
    const bool local = home != kNoHome && spreadWith(home);
    return {static_cast<Index>(local ? home : balanced(taker)), home};
}

bool WorkerLoads::spreadWith(std::size_t home) const {
    long total = 0, fewest = 0;
    for (std::size_t i = 0; i < size_; ++i) {
        long n = counts_[i].homed.load(std::memory_order_relaxed) + (i == home ? 1 : 0);
        total += n;
        if (i == 0 || n < fewest) fewest = n;
    }
    // The home stays while the least-homed worker holds at least half the mean. Homed 2,2,2,1 with
    // home 0: 3,2,2,1, total 8, 1·2·4=8 ≥ 8, local. Homed 3,3,3,0: 4,3,3,0, total 10, 0 < 10,
    // balanced.
    return fewest * 2 * static_cast<long>(size_) >= total;
}

// `from` unless it is ahead of the least loaded by more than the slack.
std::size_t WorkerLoads::balanced(std::size_t from) const {
    const int fromOpen = open(from);
    std::size_t least = from;
    int leastOpen = fromOpen;
    for (std::size_t i = 0; i < size_; ++i) {
        int n = open(i);
        if (n < leastOpen) {
            least = i;
            leastOpen = n;
        }
    }
    // Ties keep `from`, since only a strictly lower count replaces the least.
    return fromOpen - leastOpen > kSlack ? least : from;
}

void WorkerLoads::opened(Place place) {
    // The bounds checks let a Place without a home count only its worker.
    if (place.worker < size_) counts_[place.worker].open.fetch_add(1, std::memory_order_relaxed);
    if (place.home < size_) counts_[place.home].homed.fetch_add(1, std::memory_order_relaxed);
}

void WorkerLoads::closed(Place place) {
    if (place.worker < size_) counts_[place.worker].open.fetch_sub(1, std::memory_order_relaxed);
    if (place.home < size_) counts_[place.home].homed.fetch_sub(1, std::memory_order_relaxed);
}

int WorkerLoads::open(std::size_t worker) const {
    return worker < size_ ? counts_[worker].open.load(std::memory_order_relaxed) : 0;
}

// Stores zero without excluding concurrent opened or closed calls.
void WorkerLoads::reset() {
    for (std::size_t i = 0; i < size_; ++i) {
        counts_[i].open.store(0, std::memory_order_relaxed);
        counts_[i].homed.store(0, std::memory_order_relaxed);
    }
}

}  // namespace raven::engine
