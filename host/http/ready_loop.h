// A worker's sockets, watched by an epoll set of the engine's own.
//
// Why not Asio's reactor: Asio either tries a read at once (a recv that
// finds nothing, one per request, while the client still has the answer on
// its way) or waits for readiness with a re-arm (an epoll_ctl per request).
// Here each socket is added once, edge-triggered, for input and output; an
// edge says what came, and the connection reads until it has drained the
// socket. A keep-alive request then costs one recv and one send, and the
// epoll_wait is shared by every socket that became ready meanwhile.
//
// The set sits inside the worker's io_context as one descriptor. One look
// takes what is ready and hands each edge to its socket's watcher, all in
// one event (a request's plug-in call then runs as an event of its own,
// relay.h). After a full batch it looks again; otherwise it waits through
// Asio, which costs one epoll_ctl a batch, not one a request.
//
// Threads: everything here is the worker's, the one thread that leads its
// io_context at a time (relay.h).
#pragma once

#include <utility>  // before Asio: std::exchange under C++20

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/epoll.h>

#include <array>
#include <cstdint>
#include <memory>

namespace raven::engine {

// What a socket's owner does with its edges.
class ReadyWatcher {
public:
    // EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR as they came.
    virtual void onReady(std::uint32_t events) = 0;

protected:
    ~ReadyWatcher() = default;
};

class ReadyLoop : public std::enable_shared_from_this<ReadyLoop> {
public:
    explicit ReadyLoop(boost::asio::io_context &io);  // makes the epoll set
    ~ReadyLoop();
    ReadyLoop(const ReadyLoop &) = delete;
    ReadyLoop &operator=(const ReadyLoop &) = delete;

    bool isOpen() const { return set_.is_open(); }  // false: out of descriptors
    void start();  // begins watching; the loop then keeps itself going until close
    // Lets the io_context run out: no edge is delivered after it.
    void close();

    // Adds fd for input and output; the watcher gets its edges until forget.
    // The first edge comes at once when bytes or room are already there.
    bool watch(int fd, ReadyWatcher &watcher);
    // Before fd closes (the close takes it out of the set): an edge already
    // taken for the watcher is not delivered.
    void forget(ReadyWatcher &watcher);

private:
    static constexpr int kBatch = 64;
    void wait();   // through Asio, until the set is ready
    void look();   // takes what is ready, or waits
    void deliver();

    boost::asio::io_context &io_;
    boost::asio::posix::stream_descriptor set_;
    std::array<epoll_event, kBatch> ready_{};
    int count_ = 0;  // edges taken by the last look
    int next_ = 0;   // the next of them to deliver
    bool closed_ = false;
};

}  // namespace raven::engine
