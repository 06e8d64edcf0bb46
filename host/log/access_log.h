// The access log: request threads hand over a record, one writer thread
// formats and writes them in batches, so a slow or full disk never holds up
// a request. The queue is bounded (records and bytes); a record that finds it
// full, and a batch the sink refuses, are dropped and counted, never waited for.
//
// The writer is woken once a batch, not once a record: by the first record
// while it waits with nothing queued, then it lets records gather for
// kGather (less when a quarter of the bound is reached, or someone flushes,
// reopens or closes). A wake per request would cost more than its line.
#pragma once

#include "host/log/access_line.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace raven {

// Where the lines go. Called on the writer thread only.
class AccessSink {
public:
    virtual ~AccessSink() = default;
    // The whole batch, or false (its lines count as dropped).
    virtual bool write(std::string_view lines) = 0;
    // Opens the file again under its name (after a rotation).
    virtual void reopen() = 0;
};

struct AccessLimits {
    std::size_t records = 65536;           // records waiting at most
    std::size_t bytes = 16 * 1024 * 1024;  // bytes they hold at most
};

class AccessLog {
public:
    static constexpr std::chrono::milliseconds kGather{50};

    explicit AccessLog(AccessLimits limits = {});
    ~AccessLog();  // close()
    AccessLog(const AccessLog &) = delete;
    AccessLog &operator=(const AccessLog &) = delete;

    // Starts the writer thread on the sink; false when already open or the
    // thread cannot be made. The thread that opens is the one that closes.
    bool open(std::unique_ptr<AccessSink> sink);
    // Writes what is queued, stops the writer and releases the sink.
    void close();

    // Any thread. Off (not open): nothing, at the cost of one atomic load.
    // The lock is held only to append the record.
    bool on() const { return on_.load(std::memory_order_relaxed); }
    void submit(AccessRecord record);
    // Any thread (the console's signal handling): the writer reopens its
    // sink before its next batch.
    void requestReopen();
    // Until every record submitted before the call is written or dropped.
    void flush();

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    std::uint64_t written() const { return written_.load(std::memory_order_relaxed); }

private:
    void writeLoop();
    bool batchReady() const { return queue_.size() >= limits_.records / 4 || queuedBytes_ >= limits_.bytes / 4; }

    const AccessLimits limits_;
    std::atomic<bool> on_{false};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> written_{0};
    // mutex_ guards queue_, queuedBytes_, submitted_, done_, reopen_, stopping_,
    // writerIdle_ and flushers_.
    std::mutex mutex_;
    std::condition_variable wake_;  // writer: something to do
    std::condition_variable done_cv_;  // flush: a batch is done
    std::vector<AccessRecord> queue_;
    std::size_t queuedBytes_ = 0;
    std::uint64_t submitted_ = 0;  // records queued or dropped at submit, ever
    std::uint64_t done_ = 0;       // of those, written or dropped
    bool reopen_ = false;
    bool stopping_ = false;
    bool writerIdle_ = false;  // the writer waits for a first record: the next submit wakes it
    int flushers_ = 0;         // flush calls waiting: no gathering meanwhile
    std::unique_ptr<AccessSink> sink_;  // the writer thread's while open
    std::thread writer_;  // owned by the thread that calls open and close
};

// The file sink: appends, created mode 0640; a file that cannot be opened
// makes every write fail (lines dropped) until a reopen succeeds.
class AccessFile : public AccessSink {
public:
    explicit AccessFile(std::string path);
    ~AccessFile() override;
    bool isOpen() const { return fd_ >= 0; }
    bool write(std::string_view lines) override;
    void reopen() override;

private:
    const std::string path_;
    int fd_ = -1;
};

// The host's one access log, for the whole process.
AccessLog &hostAccessLog();

// The `access_log` setting as a path: empty stays empty (off), a relative
// path is under the run directory.
std::string accessLogPath(const std::string &setting);

}  // namespace raven
