// Makes the sockets of accepted connections on a thread of its own. Asio
// allocates a socket's reactor state in the thread that assigns the socket,
// keeps it for reuse when the socket closes and never frees it. Made on the
// engine threads, one such state per connection sat among the connection's
// freed memory and pinned its pages; made here, the states pack together in
// this thread's arena, and what the connections leave in the engine threads'
// arenas malloc_trim can give back.
#pragma once

#include "host/http/connection.h"

#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace raven::engine {

// A descriptor from accept4, closed unless it became a socket.
class AcceptedFd {
public:
    AcceptedFd(int fd, const tcp::endpoint &peer) : fd_(fd), peer_(peer) {}
    AcceptedFd(AcceptedFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)), peer_(other.peer_) {}
    AcceptedFd &operator=(AcceptedFd &&) = delete;
    ~AcceptedFd();

    const tcp::endpoint &peer() const { return peer_; }
    int native() const { return fd_; }
    void release() { fd_ = -1; }  // a socket owns it now

private:
    int fd_;
    tcp::endpoint peer_;
};

struct AcceptedSocket {
    tcp::socket socket;
    tcp::endpoint peer;
};

class SocketRegistrar {
public:
    using Done = std::function<void(std::vector<AcceptedSocket> &)>;

    SocketRegistrar();   // starts the thread
    ~SocketRegistrar();  // makes what is queued, then joins the thread
    SocketRegistrar(const SocketRegistrar &) = delete;
    SocketRegistrar &operator=(const SocketRegistrar &) = delete;

    // Any thread: makes sockets of io from the descriptors, here, and posts
    // done with them to io. A descriptor Asio refuses is closed.
    void make(std::shared_ptr<asio::io_context> io, std::vector<AcceptedFd> fds, Done done);

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;  // last: runs io_ once the rest is there
};

}  // namespace raven::engine
