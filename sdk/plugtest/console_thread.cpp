/*
 * Runs each posted std::function on one worker thread, one at a time, with run and waitIdle
 * waiting on the same condition variable that the worker signals. The destructor joins an idle
 * worker but detaches a busy one. The worker holds its own shared_ptr to Shared, so a detached
 * worker can outlive this object.
 */
#include "sdk/plugtest/console_thread.h"

namespace ravenhost::plugtest {

ConsoleThread::ConsoleThread() : shared_(std::make_shared<Shared>()), thread_(loop, shared_) {}

ConsoleThread::~ConsoleThread() {
    bool inside;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
        // A call that is posted but not yet taken counts as busy too, because the worker will
        // still take it and run it.
        inside = shared_->inside || shared_->call;
    }
    shared_->changed.notify_all();
    if (inside)
        thread_.detach();  // holds its own share of what it uses
    else
        thread_.join();
}

void ConsoleThread::loop(std::shared_ptr<Shared> shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->changed.wait(lock, [&] { return shared->stop || shared->call; });
        // Because the wait wakes on stop or call, a call posted before stop is still run, and the
        // loop ends only when no call is pending.
        if (!shared->call) return;
        std::function<void()> call = std::move(shared->call);
        shared->call = nullptr;
        shared->inside = true;
        lock.unlock();
        call();
        lock.lock();
        shared->inside = false;
        shared->changed.notify_all();
    }
}

ConsoleThread::Result ConsoleThread::run(std::function<void()> call, std::chrono::milliseconds bound) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->inside || shared_->call) return Result::Busy;
    shared_->call = std::move(call);
    shared_->changed.notify_all();
    // Done only once the worker has taken the call and returned from it. On timeout the call keeps
    // running, and later run calls return Busy until it ends.
    bool done = shared_->changed.wait_for(lock, bound, [&] { return !shared_->inside && !shared_->call; });
    return done ? Result::Returned : Result::PastBound;
}

bool ConsoleThread::waitIdle(std::chrono::milliseconds bound) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, bound, [&] { return !shared_->inside && !shared_->call; });
}

}  // namespace ravenhost::plugtest
