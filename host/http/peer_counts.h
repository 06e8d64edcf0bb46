// Open connections per client address, so that one address cannot take every
// descriptor the host has. Accepts and closes of every worker thread meet
// here, under one lock (taken per connection, never per request).
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

namespace raven::engine {

class PeerCounts {
public:
    // most 0: no limit.
    explicit PeerCounts(int most) : most_(most) {}

    // Counts the address in; false (nothing counted) when it has its most open.
    bool admit(const std::string &address) {
        if (most_ <= 0) return true;
        std::lock_guard lock(mutex_);
        int &open = open_[address];
        if (open >= most_) return false;
        ++open;
        return true;
    }
    void leave(const std::string &address) {
        if (most_ <= 0) return;
        std::lock_guard lock(mutex_);
        auto it = open_.find(address);
        if (it != open_.end() && --it->second <= 0) open_.erase(it);
    }

    void clear() {
        std::lock_guard lock(mutex_);
        open_.clear();
    }

private:
    const int most_;
    std::mutex mutex_;  // guards open_
    std::unordered_map<std::string, int> open_;
};

}  // namespace raven::engine
