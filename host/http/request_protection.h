// RequestProtection: how often one client address may ask within a sliding
// window of one-second buckets. The newest bucket collects this second's asks;
// once a second the tick forgets the oldest bucket and opens a new one.
// Counting costs the same however many asks the window holds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace raven {

class RequestProtection {
public:
    RequestProtection();  // window 60 s, limit off
    ~RequestProtection();  // stops the tick thread
    RequestProtection(const RequestProtection &) = delete;
    RequestProtection &operator=(const RequestProtection &) = delete;

    // Adds windowSeconds - 1 buckets to the window (the first merges with the
    // current one); maxAsks 0 switches the limit off. Before start.
    void configure(int windowSeconds, int maxAsks);
    // Starts the once-a-second tick thread; false when already started or it
    // cannot be created.
    bool start();
    // One tick: forget the oldest bucket (when there are two or more), open a new one.
    void tick();

    // Any thread.
    void record(std::string_view address);
    int count(std::string_view address) const;
    bool isOverLimit(std::string_view address) const;
    // isOverLimit then record, in one step: true when the ask is let through
    // (and counted), false when it is to be ignored (and not counted).
    bool admit(std::string_view address);

private:
    // Always hashed, however small the table, so that a test costs the same
    // with one address in the window as with ten thousand.
    // Looked up by view: an address needs no string of its own to be counted.
    struct AddressHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    // One address's asks in the window, and where this second's count of them
    // is, so one lookup serves both.
    struct Entry {
        int total = 0;
        std::uint64_t second = ~std::uint64_t{0};  // serial of the bucket holding slot
        std::size_t slot = 0;
    };
    using Table = std::unordered_map<std::string, Entry, AddressHash, std::equal_to<>>;
    struct Bucket {
        std::uint64_t serial = 0;
        std::vector<std::pair<Table::value_type *, int>> counts;  // nodes stay put in the table
    };
    void tickLoop();
    void add(Table::value_type &entry);  // under mutex_

    mutable std::mutex mutex_;  // guards buckets_, totals_, maxAsks_, stopping_
    std::deque<Bucket> buckets_;  // oldest first; the last is the current one
    Table totals_;                // sum of the buckets, per address (lower case)
    std::uint64_t serial_ = 0;    // of the current bucket
    int windowSeconds_ = 60;
    int maxAsks_ = 0;
    bool stopping_ = false;
    std::condition_variable stopCv_;
    std::thread thread_;  // owned by the thread that calls start and the destructor
};

}  // namespace raven

namespace raven {
// The host's instance (the protection field of the host's state).
RequestProtection &hostProtection();
}  // namespace raven
