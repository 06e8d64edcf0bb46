/*
 * Carries batches of accepted descriptors from a worker to the registrar thread, which makes each
 * into an Asio socket of the worker's io_context, and back to the worker's inbox. make queues a
 * batch under the registrar's lock; run takes one at a time, builds its sockets unlocked and
 * delivers it. deliver appends under the inbox's lock and signals the eventfd, whose wait handler
 * takes the whole list for take_. flush returns once the queue is empty and nothing is in the
 * making.
 */
#include "host/http/socket_registrar.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace raven::engine {

AcceptedFd::~AcceptedFd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

void append(AcceptedBatch *&first, AcceptedBatch *&last, AcceptedBatch *batch) {
    // Clearing next first keeps a stale link from pulling other batches into this queue.
    batch->next = nullptr;
    if (last) last->next = batch;
    else first = batch;
    last = batch;
}

void dropAll(AcceptedBatch *batch) {
    while (batch) std::unique_ptr<AcceptedBatch> gone(std::exchange(batch, batch->next));
}

}  // namespace

BatchInbox::BatchInbox(asio::io_context &io) : wake_(io) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Without an eventfd, wake_ stays closed and isOpen reports false.
    if (fd < 0) return;
    error_code ec;
    wake_.assign(fd, ec);
    if (ec) ::close(fd);
    else wakeFd_ = fd;
}

BatchInbox::~BatchInbox() {
    std::lock_guard lock(mutex_);
    dropAll(first_);
}

void BatchInbox::start(Take take) {
    take_ = std::move(take);
    wait();
}

void BatchInbox::wait() {
    wake_.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
        if (ec) return;  // closed
        std::uint64_t count;
        // The read resets the eventfd counter, so one wake answers any number of writes; unread,
        // the wait would fire again at once.
        [[maybe_unused]] ssize_t n = ::read(wake_.native_handle(), &count, sizeof count);
        takeAll();
        wait();
    });
}

void BatchInbox::takeAll() {
    AcceptedBatch *batch;
    {
        std::lock_guard lock(mutex_);
        // Taking the list out under the lock lets take_ run unlocked while deliver keeps
        // appending.
        batch = std::exchange(first_, nullptr);
        last_ = nullptr;
    }
    while (batch) {
        std::unique_ptr<AcceptedBatch> taken(std::exchange(batch, batch->next));
        if (take_) take_(*taken);
    }
}

void BatchInbox::close() {
    error_code ec;
    wake_.close(ec);
    // Closing cancels the pending wait, whose handler then returns; what was already delivered is
    // still taken.
    takeAll();
}

void BatchInbox::deliver(std::unique_ptr<AcceptedBatch> batch) {
    bool wasEmpty;
    {
        std::lock_guard lock(mutex_);
        wasEmpty = first_ == nullptr;
        append(first_, last_, batch.release());
    }
    // One wake for a run of batches: the worker takes them all at once.
    if (!wasEmpty) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

SocketRegistrar::SocketRegistrar() : thread_([this] { run(); }) {}

SocketRegistrar::~SocketRegistrar() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SocketRegistrar::make(std::unique_ptr<AcceptedBatch> batch) {
    {
        std::lock_guard lock(mutex_);
        append(first_, last_, batch.release());
    }
    wake_.notify_one();
}

void SocketRegistrar::flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !first_ && !busy_; });
}

void SocketRegistrar::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // stop_ ends the loop only once the queue is empty, so the destructor makes every queued
        // batch first.
        wake_.wait(lock, [this] { return first_ || stop_; });
        if (!first_) return;  // stopped, nothing left
        std::unique_ptr<AcceptedBatch> batch(std::exchange(first_, first_->next));
        // Popping the last batch must clear last_, or the next append would link onto a batch now
        // owned elsewhere.
        if (!first_) last_ = nullptr;
        busy_ = true;
        lock.unlock();
        for (AcceptedFd &fd : batch->fds) {
            tcp::socket socket(batch->io);
            error_code ec;
            socket.assign(fd.peer().protocol(), fd.native(), ec);
            // Refused, it goes back not open, so that its address is counted
            // out; fd still owns the descriptor and closes it.
            if (!ec) fd.release();
            batch->made.push_back(AcceptedSocket{std::move(socket), fd.peer()});
        }
        BatchInbox &inbox = batch->inbox;
        inbox.deliver(std::move(batch));
        lock.lock();
        busy_ = false;
        if (!first_) idle_.notify_all();
    }
}

}  // namespace raven::engine
