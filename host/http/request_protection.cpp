/*
 * Counts each client address's asks over a sliding window of one-second buckets and refuses an
 * address at the limit. Each ask goes through add into the newest bucket, which holds a pointer to
 * the address's table node with this second's count, while the table keeps the running total. Once
 * a second the tick subtracts the oldest bucket, drops addresses whose total reaches zero, and
 * opens a bucket.
 */
#include "host/http/request_protection.h"

#include "common/markers.h"

#include <algorithm>
#include <chrono>

namespace raven {

// Serial 0 is the current bucket until configure or a tick adds more.
RequestProtection::RequestProtection() { buckets_.push_back({serial_, {}}); }

RequestProtection::~RequestProtection() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void RequestProtection::configure(int windowSeconds, int maxAsks) {
    std::lock_guard lock(mutex_);
    windowSeconds_ = windowSeconds;
    maxAsks_ = maxAsks;
    // Window 3 gives serials 0, 1, 2 with 2 current; each tick drops one and adds one, so three
    // stay.
    for (int i = 1; i < windowSeconds; ++i) buckets_.push_back({++serial_, {}});
}

bool RequestProtection::start() {
    if (thread_.joinable()) return false;
    try {
        thread_ = std::thread([this] { tickLoop(); });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void RequestProtection::tickLoop() {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Adding to the last deadline keeps ticks on whole seconds, however long a tick took.
        next += std::chrono::seconds(1);
        if (stopCv_.wait_until(lock, next, [&] { return stopping_; })) return;
        // Unlocked because tick takes mutex_ itself, and std::mutex is not recursive.
        lock.unlock();
        tick();
        lock.lock();
    }
}

void RequestProtection::tick() {
    std::lock_guard lock(mutex_);
    if (buckets_.size() > 1) {
        for (const auto &[entry, n] : buckets_.front().counts) {
            // A total is the sum of its bucket counts, so at zero no newer bucket points at this
            // node.
            entry->second.total -= n;
            // Nothing newer counts it either: the address leaves the table.
            if (entry->second.total <= 0) totals_.erase(totals_.find(entry->first));
        }
        buckets_.pop_front();
    }
    buckets_.push_back({++serial_, {}});
}

void RequestProtection::add(Table::value_type &entry) {
    Entry &e = entry.second;
    Bucket &current = buckets_.back();
    ++e.total;
    // Already counted this second: slot finds its pair without a search.
    if (e.second == current.serial) {
        ++current.counts[e.slot].second;
        return;
    }
    e.second = current.serial;
    e.slot = current.counts.size();
    current.counts.emplace_back(&entry, 1);
}

namespace {

// Addresses count without regard to case. Those the engine reports are in
// lower case already and are taken as they are.
std::string_view lowered(std::string_view address, std::string &storage) {
    if (std::none_of(address.begin(), address.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return address;
    storage = asciiLower(address);
    return storage;
}

}  // namespace

void RequestProtection::record(std::string_view address) {
    if (address.empty()) return;
    std::string storage;
    std::string_view key = lowered(address, storage);
    std::lock_guard lock(mutex_);
    auto it = totals_.find(key);
    if (it == totals_.end()) it = totals_.try_emplace(std::string(key)).first;
    add(*it);
}

int RequestProtection::count(std::string_view address) const {
    if (address.empty()) return 0;
    std::string storage;
    std::string_view key = lowered(address, storage);
    std::lock_guard lock(mutex_);
    auto it = totals_.find(key);
    return it == totals_.end() ? 0 : it->second.total;
}

bool RequestProtection::admit(std::string_view address) {
    if (address.empty()) return true;  // nothing to count it under
    std::string storage;
    std::string_view key = lowered(address, storage);
    std::lock_guard lock(mutex_);
    auto it = totals_.find(key);
    // A new address is always let in; with limit 3 and total 3 a known one is refused and not
    // counted. Check and add share one lock, so two asks cannot both take the last place.
    if (it == totals_.end())
        it = totals_.try_emplace(std::string(key)).first;
    else if (maxAsks_ != 0 && it->second.total >= maxAsks_)
        return false;
    add(*it);
    return true;
}

bool RequestProtection::isOverLimit(std::string_view address) const {
    int limit;
    {
        std::lock_guard lock(mutex_);
        // count locks mutex_ again, so the limit is read under a lock of its own.
        limit = maxAsks_;
    }
    return limit != 0 && count(address) >= limit;
}

}  // namespace raven

namespace raven {
RequestProtection &hostProtection() {
    // Built on first use; its destructor stops the tick thread at exit.
    static RequestProtection instance;
    return instance;
}
}  // namespace raven
