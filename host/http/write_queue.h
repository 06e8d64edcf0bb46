// What a connection has to send, and how its sending ends.
//
// Answers are put from any thread; the connection's worker is the one
// writer. put() says when the writer must be woken (nothing was being
// written), written() what the writer does once a piece has gone: the next
// piece, nothing, or the close that waited for the queue to empty.
//
// Back-pressure: bytes held in memory (queued or being written; a file
// counts only its head) are counted. Above kMaxUnsent the connection takes
// up no further request and reads nothing until they drain to half of it.
//
// Threads: every operation takes the queue's lock, but the counters
// (sent, unsent, backedUp) and the flags' getters, which are lock-free, and
// take(), whose batch belongs to the worker once taken.
#pragma once

#include "host/http/engine_connection.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace raven::engine {

// One item of the queue: bytes, or a file sent from disk.
struct Outgoing {
    std::string bytes;
    std::unique_ptr<FileSlice> file;
};

class WriteQueue {
public:
    static constexpr std::size_t kMaxUnsent = 8u << 20;

    enum class Put {
        Refused,  // closed or closing: nothing was queued
        Sent,     // written at once, all of it
        Queued,   // the writer is at work and takes it in turn
        Wake,     // queued: the caller wakes the writer
    };
    // `direct(data, size)` may write at once while nothing is queued or being
    // written; it returns the bytes it wrote (< 0: none, the writer meets the
    // error again). Without it (null) everything goes through the writer.
    using DirectWrite = ssize_t (*)(void *context, const char *data, std::size_t size);
    Put put(std::string bytes, DirectWrite direct = nullptr, void *context = nullptr);
    // The file is sent from disk after its head.
    Put putFile(std::string head, std::unique_ptr<FileSlice> file);

    // Worker: what to write next, the leading bytes gathered or the file at
    // the front, into `bytes` (emptied first) or `file`.
    void take(std::vector<std::string> &bytes, std::unique_ptr<FileSlice> &file);
    enum class Then {
        Next,    // more is queued: write it
        Idle,    // nothing left
        Close,   // released: close now
        Linger,  // released after a refusal: close the sending side, drop input a moment
    };
    // Worker: what was taken has gone.
    Then written();

    // Bytes from memory that left the connection (lock-free).
    void sent(std::size_t n) { unsent_.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t unsent() const { return unsent_.load(std::memory_order_relaxed); }
    bool backedUp() const { return unsent() > kMaxUnsent; }

    enum class Release {
        Already,  // closed or released before
        Later,    // a write is under way: written() says when
        Close,    // nothing to wait for: close now
        Linger,   // nothing to wait for: linger now
    };
    // Closes once everything queued is sent; refuses what comes later.
    Release release();
    // The release to come follows a refusal: it lingers.
    void lingerOnRelease();
    // The client is done sending: true when answers are still being written
    // (the queue is released, the writer closes after them).
    bool releaseIfWriting();
    // Closes now, dropping what is queued; false when it was closed already
    // (unless lingering, which a disconnect cuts short).
    bool close();
    // Drops everything; the connection has ended.
    void clear();

    bool closed() const { return closed_.load(std::memory_order_acquire); }
    bool closing() const { return closed() || released_.load(std::memory_order_acquire); }
    bool writing() const;

private:
    mutable std::mutex mutex_;
    std::vector<Outgoing> queue_;  // under mutex_
    bool writing_ = false;         // under mutex_: the worker has a write under way or woken
    bool linger_ = false;          // under mutex_
    std::atomic<std::size_t> unsent_{0};
    // Both only ever turn true, under mutex_; the engine reads them without
    // it at every request, so the lock stays with the threads that write.
    std::atomic<bool> closed_{false};    // no more writes accepted
    std::atomic<bool> released_{false};  // close once the queue is sent
};

}  // namespace raven::engine
