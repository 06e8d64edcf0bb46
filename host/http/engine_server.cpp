#include "host/http/engine_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace raven::engine {

void Server::forget(ConnId id) {
    Shard &s = shards_[static_cast<std::size_t>(id) % kShards];
    std::shared_ptr<Connection> keep;  // destroyed outside the lock
    {
        std::lock_guard lock(s.mutex);
        auto it = s.map.find(id);
        if (it == s.map.end()) return;
        keep = std::move(it->second);
        s.map.erase(it);
    }
    if (keep->peerCounted()) peers_.leave(keep->remoteIp());
    loads_.closed(keep->place());
    trim_.closed();
    if (draining_->load()) {
        std::lock_guard lock(drainMutex_);
        drainChanged_.notify_all();
    }
}

bool Server::start(const std::string &bindAddress, std::uint16_t port) {
    if (running_) return false;
    auto fail = [this](const error_code &ec) {
        std::lock_guard lock(stateMutex_);
        lastError_ = ec.value();
        lastErrorDesc_ = ec.message();
        acceptor_.reset();
        workers_.clear();
        return false;
    };
    if (tls_ && !contexts_.defaultContext()) return fail(make_error_code(boost::system::errc::invalid_argument));
    loads_.reset();
    for (int i = 0; i < threadCount_; ++i) {
        workers_.push_back(std::make_unique<Worker>());
        workers_.back()->index = static_cast<std::size_t>(i);
    }
    error_code ec;
    auto address = asio::ip::make_address(bindAddress.empty() ? "0.0.0.0" : bindAddress, ec);
    if (ec) return fail(ec);
    tcp::endpoint endpoint(address, port);
    acceptor_ = std::make_unique<tcp::acceptor>(*workers_.front()->io);
    acceptor_->open(endpoint.protocol(), ec);
    if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    auto local = acceptor_->local_endpoint(ec);
    {
        std::lock_guard lock(stateMutex_);
        running_ = true;
        lastError_ = 0;
        lastErrorDesc_.clear();
        listenIp_ = local.address().to_string();
        listenPort_ = local.port();
    }
    for (auto &w : workers_) {
        int copy = ::dup(acceptor_->native_handle());
        w->acceptor = std::make_unique<tcp::acceptor>(*w->io);
        if (copy >= 0) w->acceptor->assign(endpoint.protocol(), copy, ec);
        if (copy < 0 || ec) {
            if (copy >= 0 && ec) ::close(copy);
            w->acceptor.reset();
            continue;
        }
        w->acceptor->non_blocking(true, ec);
        w->loop = std::make_shared<ReadyLoop>(*w->io);
        if (!w->loop->isOpen()) {
            w->acceptor.reset();
            w->loop.reset();
            continue;
        }
        asio::post(*w->io, [this, worker = w.get()] {
            worker->loop->start();
            accept(*worker);
        });
    }
    acceptor_.reset();  // the duplicates keep the socket listening
    if (std::none_of(workers_.begin(), workers_.end(), [](const auto &w) { return w->acceptor != nullptr; })) {
        std::lock_guard lock(stateMutex_);
        running_ = false;
        lastError_ = EMFILE;
        lastErrorDesc_ = "no listening socket for the engine threads";
        workers_.clear();
        return false;
    }
    listener_.onPrepareListen(*this);
    std::vector<std::shared_ptr<asio::io_context>> ios;
    for (auto &w : workers_) {
        w->work.emplace(w->io->get_executor());
        ios.push_back(w->io);
    }
    relay_.start(ios);
    return true;
}

// On the worker's own thread: takes connections from the backlog, at most
// `most`, and returns 0 once it is empty, or the errno that stopped the
// taking. Each is counted under its address's limit as it is taken, so in
// the order they came; one over the limit is closed unanswered at once. A
// trusted proxy's is counted once its PROXY header names the client. The
// address comes with the accept itself: asking the socket later is one more
// system call per connection.
int Server::takeIn(Worker &worker, std::size_t most) {
    const int listening = worker.acceptor->native_handle();
    for (std::size_t taken = 0; taken < most; ++taken) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        SocketFd socket(::accept4(listening, reinterpret_cast<sockaddr *>(&address), &length,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket.isOpen()) {
            // A client gone before it was taken is not the server's trouble.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
        }
        tcp::endpoint peer;
        std::memcpy(peer.data(), &address, std::min<std::size_t>(length, peer.capacity()));
        peer.resize(std::min<std::size_t>(length, peer.capacity()));
        const asio::ip::address ip = peer.address();
        const bool proxied = trusted(ip);
        std::string text = ip.to_string();
        if (!proxied && !peers_.admit(text)) continue;  // that address has its most open: closed here
        place(worker, std::move(socket), std::move(text), proxied);
    }
    return 0;
}

// On the worker's own thread, a batch at a time.
void Server::accept(Worker &worker) {
    worker.acceptor->async_wait(tcp::acceptor::wait_read, [this, &worker](error_code ec) {
        if (ec == asio::error::operation_aborted || !worker.acceptor->is_open()) return;
        constexpr std::size_t kBatch = 64;
        if (ec || takeIn(worker, kBatch) != 0) {
            // Out of descriptors or memory: the backlog stays readable, so
            // trying again at once would spin. Served connections go on.
            auto pause = std::make_shared<asio::steady_timer>(*worker.io, std::chrono::milliseconds(100));
            pause->async_wait([this, &worker, pause](error_code waited) {
                if (!waited && worker.acceptor->is_open()) accept(worker);
            });
            return;
        }
        accept(worker);
    });
}

bool Server::trusted(const asio::ip::address &address) const {
    if (limits_.trustedProxies.empty()) return false;
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        return limits_.trustedProxies.contains(bytes.data(), bytes.size());
    }
    auto bytes = address.to_v6().to_bytes();
    return limits_.trustedProxies.contains(bytes.data(), bytes.size());
}

// A connection just taken in: handed to the worker of its processor, kept
// by the worker that took it, or handed to the least loaded one
// (worker_loads.h); it starts on that worker's thread.
void Server::place(Worker &taker, SocketFd socket, std::string ip, bool proxied) {
    int cpu = -1;
    socklen_t size = sizeof cpu;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_INCOMING_CPU, &cpu, &size) != 0) cpu = -1;
    const WorkerLoads::Index home = loads_.homeOf(cpu);
    const WorkerLoads::Place place =
        loads_.pick(taker.index, cpu, home != WorkerLoads::kNoHome && relay_.inCall(home));
    loads_.opened(place);
    if (place.worker == taker.index) {
        adopt(taker, std::move(socket), std::move(ip), proxied, place);
        return;
    }
    Worker &worker = *workers_[place.worker];
    asio::post(*worker.io, [this, &worker, socket = std::move(socket), ip = std::move(ip), proxied, place]() mutable {
        adopt(worker, std::move(socket), std::move(ip), proxied, place);
    });
}

// On its worker: a connection taken in, counted under its address (or a
// trusted proxy's) and among its worker's.
void Server::adopt(Worker &worker, SocketFd socket, std::string ip, bool proxied, WorkerLoads::Place place) {
    int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ConnId id = nextEngineId();
    std::shared_ptr<Connection> c;
    if (tls_)
        c = makeTlsConnection(*this, worker.io, worker.loop, id, std::move(socket), std::move(ip),
                              contexts_.defaultContext());
    else
        c = makePlainConnection(*this, worker.io, worker.loop, id, std::move(socket), std::move(ip));
    if (proxied) c->expectProxyHeader();
    c->placeOn(place);
    add(c);
    c->start();
}

// Each worker takes what waits in the backlog before closing its duplicate
// of the listening socket: a connection the kernel has completed is served,
// not reset. When the last duplicate closes the port refuses. At most a
// backlog's worth each, so a flood cannot keep the port open. A worker
// whose threads are all stuck in plug-in calls is not waited for past the
// drain's end: it closes its duplicate when it runs again.
void Server::closeAcceptors() {
    struct Closing {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t left = 0;  // under mutex
    };
    auto closing = std::make_shared<Closing>();
    for (auto &w : workers_) {
        if (!w->acceptor) continue;
        {
            std::lock_guard lock(closing->mutex);
            ++closing->left;
        }
        asio::post(*w->io, [this, worker = w.get(), closing] {
            takeIn(*worker, asio::socket_base::max_listen_connections);
            error_code ec;
            worker->acceptor->close(ec);
            std::lock_guard lock(closing->mutex);
            if (--closing->left == 0) closing->done.notify_all();
        });
    }
    std::unique_lock lock(closing->mutex);
    closing->done.wait_until(lock, drainUntil_, [&] { return closing->left == 0; });
}

std::vector<std::shared_ptr<Connection>> Server::liveConnections() const {
    std::vector<std::shared_ptr<Connection>> all;
    for (const Shard &s : shards_) {
        std::lock_guard lock(s.mutex);
        for (auto &[id, c] : s.map) all.push_back(c);
    }
    return all;
}

void Server::beginDrain() {
    if (!running_ || draining_->load()) return;
    drainUntil_ = std::chrono::steady_clock::now() + std::chrono::seconds(limits_.drainSeconds);
    draining_->store(true);  // before any sweep: an answer after it closes its connection
    closeAcceptors();
    sweep(liveConnections());
}

// On each connection's worker: those with nothing in work close.
void Server::sweep(const std::vector<std::shared_ptr<Connection>> &all) {
    for (const auto &c : all) asio::post(c->io(), [c] { c->closeIfIdle(); });
}

// Sweeps the connections until none is left or the drain's time is up. The
// sweep is repeated, so a connection whose answer crossed the start of the
// drain is closed by the next one.
void Server::waitDrained() {
    constexpr auto kSweepEvery = std::chrono::milliseconds(50);
    for (;;) {
        auto all = liveConnections();
        if (all.empty() || std::chrono::steady_clock::now() >= drainUntil_) return;
        sweep(all);
        all.clear();
        std::unique_lock lock(drainMutex_);
        drainChanged_.wait_until(lock, std::min(drainUntil_, std::chrono::steady_clock::now() + kSweepEvery));
    }
}

bool Server::stop() {
    if (!running_) return false;
    beginDrain();
    waitDrained();
    std::vector<std::shared_ptr<Connection>> all = liveConnections();
    for (auto &c : all) c->closeNow();
    all.clear();
    // After the closes (posted before it): the loop's wait is the
    // last work the io_contexts have.
    for (auto &w : workers_)
        if (w->loop) asio::post(*w->io, [loop = w->loop] { loop->close(); });
    for (auto &w : workers_) w->work.reset();
    relay_.stop();
    for (auto &w : workers_) w->acceptor.reset();
    for (Shard &s : shards_) {
        std::lock_guard lock(s.mutex);
        s.map.clear();
    }
    workers_.clear();
    // Connections still held elsewhere no longer count against their addresses.
    peers_.clear();
    {
        std::lock_guard lock(stateMutex_);
        running_ = false;
    }
    draining_->store(false);
    listener_.onShutdown(*this);
    return true;
}

}  // namespace raven::engine
