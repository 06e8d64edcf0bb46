#include "host/http/worker_loads.h"

namespace raven::engine {

WorkerLoads::WorkerLoads(std::size_t workers) : size_(workers > 0 ? workers : 1), counts_(new Count[size_]) {}

// Scans of the workers: as many as engine threads, not connections.
std::size_t WorkerLoads::pick(std::size_t taker, int cpu) {
    if (taker >= size_) return 0;
    std::size_t home = taker;
    if (cpu >= 0) {
        home = static_cast<std::size_t>(cpu) % size_;
        arrive(home);
        if (spread()) return home;
    }
    const int homeOpen = open(home);
    std::size_t least = home;
    int leastOpen = homeOpen;
    for (std::size_t i = 0; i < size_; ++i) {
        int n = open(i);
        if (n < leastOpen) {
            least = i;
            leastOpen = n;
        }
    }
    return homeOpen - leastOpen > kSlack ? least : home;
}

void WorkerLoads::arrive(std::size_t worker) {
    counts_[worker].arrived.fetch_add(1, std::memory_order_relaxed);
    if (arrivals_.fetch_add(1, std::memory_order_relaxed) % kDecayEvery != kDecayEvery - 1) return;
    for (std::size_t i = 0; i < size_; ++i)
        counts_[i].arrived.store(counts_[i].arrived.load(std::memory_order_relaxed) / 2, std::memory_order_relaxed);
}

bool WorkerLoads::spread() const {
    if (size_ < 2) return true;
    unsigned total = 0, fewest = ~0u;
    for (std::size_t i = 0; i < size_; ++i) {
        unsigned n = counts_[i].arrived.load(std::memory_order_relaxed);
        total += n;
        if (n < fewest) fewest = n;
    }
    // fewest >= half an even share, in whole numbers
    return total > 0 && static_cast<unsigned long>(fewest) * 2 * size_ >= total;
}

void WorkerLoads::opened(std::size_t worker) {
    if (worker < size_) counts_[worker].open.fetch_add(1, std::memory_order_relaxed);
}

void WorkerLoads::closed(std::size_t worker) {
    if (worker < size_) counts_[worker].open.fetch_sub(1, std::memory_order_relaxed);
}

int WorkerLoads::open(std::size_t worker) const {
    return worker < size_ ? counts_[worker].open.load(std::memory_order_relaxed) : 0;
}

void WorkerLoads::reset() {
    for (std::size_t i = 0; i < size_; ++i) {
        counts_[i].open.store(0, std::memory_order_relaxed);
        counts_[i].arrived.store(0, std::memory_order_relaxed);
    }
    arrivals_.store(0, std::memory_order_relaxed);
}

}  // namespace raven::engine
