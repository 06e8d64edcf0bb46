// Makes the sockets of accepted connections on a thread of its own. Asio
// allocates a socket's reactor state in the thread that assigns the socket,
// keeps it for reuse when the socket closes and never frees it. Made on the
// engine threads, one such state per connection sat among the connection's
// freed memory and pinned its pages; made here, the states pack together in
// this thread's arena (glibc gives each new thread an arena of its own while
// it has fewer than eight per core), and what the connections leave in the
// engine threads' arenas malloc_trim can give back. For that, the registrar's
// thread allocates nothing but those states: a batch comes with its room
// reserved, and goes back through the worker's inbox without a new handler.
//
// The hand-off, once: a worker queues a batch (registrar's lock), the
// registrar makes its sockets, appends it to the worker's inbox (inbox's
// lock) and, when the inbox was empty, wakes the worker through its eventfd.
// The worker takes the whole inbox under its lock and starts each
// connection. A batch belongs to whichever queue holds it, and to the worker
// once taken.
#pragma once

#include "host/http/connection.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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
    tcp::socket socket;  // not open when Asio refused the descriptor
    tcp::endpoint peer;
};

class BatchInbox;

// Connections one worker took from the backlog in one go.
struct AcceptedBatch {
    AcceptedBatch(asio::io_context &workerIo, BatchInbox &workerInbox, std::vector<AcceptedFd> taken)
        : io(workerIo), inbox(workerInbox), fds(std::move(taken)) {
        made.reserve(fds.size());
    }

    asio::io_context &io;  // the worker's; its sockets are made for it
    BatchInbox &inbox;     // where the batch goes back
    std::vector<AcceptedFd> fds;
    std::vector<AcceptedSocket> made;  // one per fd, in order, once made
    AcceptedBatch *next = nullptr;     // in the queue that holds it
};

// A worker's end of the hand-off. Lives as long as the worker's io_context.
class BatchInbox {
public:
    using Take = std::function<void(AcceptedBatch &)>;

    explicit BatchInbox(asio::io_context &io);  // opens the eventfd
    ~BatchInbox();                              // closes what was never taken
    BatchInbox(const BatchInbox &) = delete;
    BatchInbox &operator=(const BatchInbox &) = delete;

    bool isOpen() const { return wake_.is_open(); }  // false: out of descriptors
    void start(Take take);                          // worker's thread; take sees each batch, in order
    void close();  // worker's thread: takes what came, then lets the io_context run out
    void deliver(std::unique_ptr<AcceptedBatch> batch);  // registrar's thread

private:
    void wait();
    void takeAll();
    asio::posix::stream_descriptor wake_;  // eventfd; worker's thread
    int wakeFd_ = -1;  // the same, for the registrar, which writes it; set before either runs
    Take take_;                            // worker's thread
    std::mutex mutex_;                     // guards the list
    AcceptedBatch *first_ = nullptr;
    AcceptedBatch *last_ = nullptr;
};

class SocketRegistrar {
public:
    SocketRegistrar();   // starts the thread
    ~SocketRegistrar();  // makes what is queued, then joins the thread
    SocketRegistrar(const SocketRegistrar &) = delete;
    SocketRegistrar &operator=(const SocketRegistrar &) = delete;

    // Any thread: the batch's sockets are made here and it goes to its inbox.
    void make(std::unique_ptr<AcceptedBatch> batch);
    // Returns once every batch given so far is in its inbox: after it, an
    // inbox may go.
    void flush();

private:
    void run();

    std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    std::condition_variable idle_;
    AcceptedBatch *first_ = nullptr;
    AcceptedBatch *last_ = nullptr;
    bool busy_ = false;  // a batch is out of the queue, in the making
    bool stop_ = false;
    std::thread thread_;  // last: runs once the rest is there
};

}  // namespace raven::engine
