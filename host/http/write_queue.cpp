/*
 * Keeps one connection's outgoing queue and its close state under one mutex. Producers call put or
 * putFile, which return Wake only on the call that turns writing_ from false to true, so one
 * wake-up is owed for each change from idle to busy. The worker then loops take and written until
 * written returns something other than Next. The close calls set released_ and closed_, which only
 * turn true, and written turns a pending release into Close or Linger once the queue is empty.
 */
#include "host/http/write_queue.h"

#include <utility>

namespace raven::engine {

WriteQueue::Put WriteQueue::put(std::string bytes, DirectWrite direct, void *context) {
    std::lock_guard lock(mutex_);
    if (closing()) return Put::Refused;
    // The direct write is tried only while no write is under way, so it cannot overtake queued
    // bytes; if it writes 300 of 1000 bytes, the other 700 are queued.
    if (!writing_ && direct) {
        ssize_t n = direct(context, bytes.data(), bytes.size());
        if (n == static_cast<ssize_t>(bytes.size())) return Put::Sent;
        if (n > 0) bytes.erase(0, static_cast<std::size_t>(n));
    }
    // Only what is left after a direct write is counted here; sent() subtracts it again as it
    // leaves.
    unsent_.fetch_add(bytes.size(), std::memory_order_relaxed);
    queue_.push_back({std::move(bytes), nullptr});
    return std::exchange(writing_, true) ? Put::Queued : Put::Wake;
}

WriteQueue::Put WriteQueue::putFile(std::string head, std::unique_ptr<FileSlice> file) {
    std::lock_guard lock(mutex_);
    if (closing()) return Put::Refused;
    unsent_.fetch_add(head.size(), std::memory_order_relaxed);  // the file stays on disk
    queue_.push_back({std::move(head), nullptr});
    queue_.push_back({std::string(), std::move(file)});
    return std::exchange(writing_, true) ? Put::Queued : Put::Wake;
}

void WriteQueue::take(std::vector<std::string> &bytes, std::unique_ptr<FileSlice> &file) {
    bytes.clear();
    std::lock_guard lock(mutex_);
    std::size_t taken = 0;
    // A file at the front goes out alone; otherwise byte items are gathered up to the next file,
    // so [head, file] yields the head on the first take and the file on the second.
    if (!queue_.empty() && queue_.front().file) {
        file = std::move(queue_.front().file);
        taken = 1;
    } else {
        while (taken < queue_.size() && !queue_[taken].file) bytes.push_back(std::move(queue_[taken++].bytes));
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
}

WriteQueue::Then WriteQueue::written() {
    std::lock_guard lock(mutex_);
    // This is the only place writing_ is cleared, and only when the queue is empty, so a put
    // arriving after it sees false and returns Wake.
    writing_ = !queue_.empty();
    if (writing_) return Then::Next;
    if (!released_.load(std::memory_order_relaxed)) return Then::Idle;
    closed_.store(true, std::memory_order_release);
    return linger_ ? Then::Linger : Then::Close;
}

WriteQueue::Release WriteQueue::release() {
    std::lock_guard lock(mutex_);
    if (closing()) return Release::Already;
    released_.store(true, std::memory_order_release);
    if (writing_) return Release::Later;
    closed_.store(true, std::memory_order_release);
    return linger_ ? Release::Linger : Release::Close;
}

void WriteQueue::lingerOnRelease() {
    std::lock_guard lock(mutex_);
    linger_ = true;
}

bool WriteQueue::releaseIfWriting() {
    std::lock_guard lock(mutex_);
    if (!writing_) return false;
    released_.store(true, std::memory_order_release);
    return true;
}

bool WriteQueue::close() {
    std::lock_guard lock(mutex_);
    // A lingering close can still be cut short, so it returns true even when closed.
    if (closed() && !linger_) return false;
    closed_.store(true, std::memory_order_release);
    return true;
}

void WriteQueue::clear() {
    std::lock_guard lock(mutex_);
    closed_.store(true, std::memory_order_release);
    queue_.clear();
    unsent_.store(0, std::memory_order_relaxed);
}

bool WriteQueue::writing() const {
    std::lock_guard lock(mutex_);
    return writing_;
}

}  // namespace raven::engine
