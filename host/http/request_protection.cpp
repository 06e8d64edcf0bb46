#include "host/http/request_protection.h"

#include "common/markers.h"

#include <chrono>

namespace raven {

RequestProtection::RequestProtection() { buckets_.emplace_back(); }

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
    for (int i = 1; i < windowSeconds; ++i) buckets_.emplace_back();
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
        for (const auto &[address, n] : buckets_.front()) {
            auto it = totals_.find(address);
            if (it == totals_.end()) continue;
            it->second -= n;
            if (it->second <= 0) totals_.erase(it);
        }
        buckets_.pop_front();
    }
    buckets_.emplace_back();
}

void RequestProtection::record(std::string_view address) {
    if (address.empty()) return;
    std::string key = asciiLower(address);
    std::lock_guard lock(mutex_);
    ++buckets_.back()[key];
    ++totals_[key];
}

int RequestProtection::count(std::string_view address) const {
    if (address.empty()) return 0;
    std::string key = asciiLower(address);
    std::lock_guard lock(mutex_);
    auto it = totals_.find(key);
    return it == totals_.end() ? 0 : it->second;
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
