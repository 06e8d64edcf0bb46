#include "host/http/ready_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace raven::engine {

namespace asio = boost::asio;
using boost::system::error_code;

ReadyLoop::ReadyLoop(asio::io_context &io) : io_(io), set_(io) {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return;
    error_code ec;
    set_.assign(fd, ec);
    if (ec) ::close(fd);
}

ReadyLoop::~ReadyLoop() = default;

void ReadyLoop::start() { wait(); }

void ReadyLoop::close() {
    closed_ = true;
    count_ = next_ = 0;
    error_code ec;
    set_.close(ec);
}

bool ReadyLoop::watch(int fd, ReadyWatcher &watcher) {
    if (closed_ || !set_.is_open()) return false;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &watcher;
    return ::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &event) == 0;
}

// Edges not yet delivered are at most a batch: a look through them is
// cheaper than a table of who is still there.
void ReadyLoop::forget(ReadyWatcher &watcher) {
    for (int i = next_; i < count_; ++i)
        if (ready_[static_cast<std::size_t>(i)].data.ptr == &watcher) ready_[static_cast<std::size_t>(i)].data.ptr = nullptr;
}

// The handlers hold the loop weakly: a loop closed and gone leaves them nothing to do.
void ReadyLoop::wait() {
    if (closed_) return;
    set_.async_wait(asio::posix::stream_descriptor::wait_read, [weak = weak_from_this()](error_code ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        self->look();
    });
}

// A full batch means more may be ready: the next look comes after the
// worker's other events. Otherwise the loop waits through Asio, which costs
// one epoll_ctl, and a socket that became ready meanwhile is there at once.
void ReadyLoop::look() {
    if (closed_) return;
    int n = ::epoll_wait(set_.native_handle(), ready_.data(), kBatch, 0);
    if (n <= 0) {  // nothing (or EINTR): wait
        wait();
        return;
    }
    count_ = n;
    next_ = 0;
    deliver();
    if (closed_) return;
    if (n == kBatch)
        asio::post(io_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->look();
        });
    else
        wait();
}

// Each watcher may end itself, or another, while its edge is delivered;
// forget clears what is still to come.
void ReadyLoop::deliver() {
    while (next_ < count_) {
        epoll_event &event = ready_[static_cast<std::size_t>(next_++)];
        if (auto *watcher = static_cast<ReadyWatcher *>(event.data.ptr)) watcher->onReady(event.events);
    }
    count_ = next_ = 0;
}

}  // namespace raven::engine
