/*
 * Runs the access log's queue between request threads and one writer. submit appends records under
 * mutex_ and wakes the writer only when it is idle or a batch is ready. writeLoop swaps the whole
 * queue out, then formats and writes it with the lock released. Comparing done_ with submitted_
 * lets flush wait for a point in the stream. AccessFile is the descriptor sink, and accessLogPath
 * resolves the setting against the run directory.
 */
#include "host/log/access_log.h"

#include "common/run_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace raven {

AccessLog::AccessLog(AccessLimits limits) : limits_(limits) {}

AccessLog::~AccessLog() { close(); }

bool AccessLog::open(std::unique_ptr<AccessSink> sink) {
    if (writer_.joinable() || !sink) return false;
    {
        std::lock_guard lock(mutex_);
        // The sink is in place before the thread starts, so writeLoop never finds it null.
        sink_ = std::move(sink);
        stopping_ = false;
    }
    try {
        writer_ = std::thread([this] { writeLoop(); });
    } catch (const std::system_error &) {
        std::lock_guard lock(mutex_);
        sink_.reset();
        return false;
    }
    // Set only once the writer runs, so submit queues nothing before there is a writer.
    on_.store(true, std::memory_order_relaxed);
    return true;
}

void AccessLog::close() {
    if (!writer_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        on_.store(false, std::memory_order_relaxed);
        stopping_ = true;
    }
    wake_.notify_one();
    // The writer leaves its loop only when a batch taken with stopping_ set leaves the queue
    // empty, so everything queued before close is written first.
    writer_.join();
    std::lock_guard lock(mutex_);
    sink_.reset();
}

void AccessLog::submit(AccessRecord record) {
    if (!on()) return;
    std::size_t size = record.size();
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Checked again under the lock, because on() may have been read just before close turned
        // it off.
        if (stopping_ || !sink_) return;
        ++submitted_;
        // A dropped record still counts as submitted and is done at once, so a flush never waits
        // for it.
        if (queue_.size() >= limits_.records || queuedBytes_ + size > limits_.bytes) {
            ++done_;
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        queue_.push_back(std::move(record));
        queuedBytes_ += size;
        // No notify while the writer is gathering and the batch is not ready; its kGather timeout
        // picks the record up.
        wake = std::exchange(writerIdle_, false) || batchReady();
    }
    if (wake) wake_.notify_one();
}

void AccessLog::requestReopen() {
    {
        std::lock_guard lock(mutex_);
        reopen_ = true;
    }
    wake_.notify_one();
}

void AccessLog::flush() {
    std::unique_lock lock(mutex_);
    // Only records submitted up to now are waited for; later ones do not extend the wait.
    std::uint64_t target = submitted_;
    if (done_ >= target) return;
    ++flushers_;
    wake_.notify_one();  // out of its gathering
    done_cv_.wait(lock, [&] { return done_ >= target; });
    --flushers_;
}

// Takes everything queued at once: what piles up while a batch is written
// goes out in the next one.
void AccessLog::writeLoop() {
    std::vector<AccessRecord> batch;
    std::string text;
    std::unique_lock lock(mutex_);
    auto urgent = [&] { return stopping_ || reopen_ || flushers_ > 0; };
    for (;;) {
        writerIdle_ = true;
        // The first wait lasts until there is something to write or something urgent.
        wake_.wait(lock, [&] { return urgent() || !queue_.empty(); });
        writerIdle_ = false;
        // The second wait lets records gather for up to kGather, unless something urgent comes or
        // a quarter of a bound is reached.
        wake_.wait_for(lock, kGather, [&] { return urgent() || batchReady(); });
        bool reopen = std::exchange(reopen_, false);
        // batch was cleared last round, so the queue becomes an empty vector that keeps the
        // batch's capacity.
        batch.swap(queue_);
        queuedBytes_ = 0;
        bool stop = stopping_;
        // sink_ is reset only after the writer is joined, so this reference outlives the unlocked
        // section.
        AccessSink &sink = *sink_;
        lock.unlock();

        if (reopen) sink.reopen();
        text.clear();
        for (const AccessRecord &record : batch) appendAccessLine(text, record);
        if (!batch.empty()) {
            if (sink.write(text))
                written_.fetch_add(batch.size(), std::memory_order_relaxed);
            else
                dropped_.fetch_add(batch.size(), std::memory_order_relaxed);
        }
        std::size_t count = batch.size();
        batch.clear();

        lock.lock();
        done_ += count;
        done_cv_.notify_all();
        // stop was read when the batch was taken, and submit refuses records once stopping_ is
        // set.
        if (stop && queue_.empty()) break;
    }
}

AccessFile::AccessFile(std::string path) : path_(std::move(path)) { reopen(); }

AccessFile::~AccessFile() {
    if (fd_ >= 0) ::close(fd_);
}

// A new descriptor first: when the name cannot be opened the old one stays.
void AccessFile::reopen() {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY;
    // O_EXCL tells a new file from an existing one, so fchmod reaches only files this call
    // created; an existing file keeps its mode.
    int fd = ::open(path_.c_str(), kFlags | O_CREAT | O_EXCL, 0640);
    if (fd >= 0)
        ::fchmod(fd, 0640);  // whatever the umask
    else if (errno == EEXIST)
        fd = ::open(path_.c_str(), kFlags);
    // On any other failure the old descriptor stays, so after a rotation lines keep going to the
    // old file.
    if (fd < 0) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool AccessFile::write(std::string_view lines) {
    if (fd_ < 0) return false;
    while (!lines.empty()) {
        // Partial writes advance through the text, and EINTR retries the same piece.
        ssize_t n = ::write(fd_, lines.data(), lines.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // full disk, read-only file: the batch is dropped
        lines.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

AccessLog &hostAccessLog() {
    // Built on the first call; as a function-local static, it is destroyed at process exit, which
    // closes it.
    static AccessLog log;
    return log;
}

std::string accessLogPath(const std::string &setting) {
    // An absolute path is used as given.
    if (setting.empty() || setting.front() == '/') return setting;
    return runPath(setting);
}

}  // namespace raven
