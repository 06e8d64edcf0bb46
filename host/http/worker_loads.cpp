#include "host/http/worker_loads.h"

namespace raven::engine {

WorkerLoads::WorkerLoads(std::size_t workers) : size_(workers > 0 ? workers : 1), counts_(new Count[size_]) {}

// A scan of the workers: as many as engine threads, not connections.
std::size_t WorkerLoads::pick(std::size_t taker) const {
    if (taker >= size_) return 0;
    const int takerOpen = open(taker);
    std::size_t least = taker;
    int leastOpen = takerOpen;
    for (std::size_t i = 0; i < size_; ++i) {
        int n = open(i);
        if (n < leastOpen) {
            least = i;
            leastOpen = n;
        }
    }
    return takerOpen - leastOpen > kSlack ? least : taker;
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
    for (std::size_t i = 0; i < size_; ++i) counts_[i].open.store(0, std::memory_order_relaxed);
}

}  // namespace raven::engine
