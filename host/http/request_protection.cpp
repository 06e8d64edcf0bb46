#include "host/http/request_protection.h"

#include "common/markers.h"

#include <chrono>

namespace raven {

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
        next += std::chrono::seconds(1);
        if (stopCv_.wait_until(lock, next, [&] { return stopping_; })) return;
        lock.unlock();
        tick();
        lock.lock();
    }
}

void RequestProtection::tick() {
    std::lock_guard lock(mutex_);
    if (buckets_.size() > 1) {
        for (const auto &[entry, n] : buckets_.front().counts) {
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
    if (e.second == current.serial) {
        ++current.counts[e.slot].second;
        return;
    }
    e.second = current.serial;
    e.slot = current.counts.size();
    current.counts.emplace_back(&entry, 1);
}

void RequestProtection::record(std::string_view address) {
    if (address.empty()) return;
    std::string key = asciiLower(address);
    std::lock_guard lock(mutex_);
    add(*totals_.try_emplace(std::move(key)).first);
}

int RequestProtection::count(std::string_view address) const {
    if (address.empty()) return 0;
    std::string key = asciiLower(address);
    std::lock_guard lock(mutex_);
    auto it = totals_.find(key);
    return it == totals_.end() ? 0 : it->second.total;
}

bool RequestProtection::admit(std::string_view address) {
    if (address.empty()) return true;  // nothing to count it under
    std::string key = asciiLower(address);
    std::lock_guard lock(mutex_);
    auto [it, fresh] = totals_.try_emplace(std::move(key));
    if (!fresh && maxAsks_ != 0 && it->second.total >= maxAsks_) return false;
    add(*it);
    return true;
}

bool RequestProtection::isOverLimit(std::string_view address) const {
    int limit;
    {
        std::lock_guard lock(mutex_);
        limit = maxAsks_;
    }
    return limit != 0 && count(address) >= limit;
}

}  // namespace raven

namespace raven {
RequestProtection &hostProtection() {
    static RequestProtection instance;
    return instance;
}
}  // namespace raven
