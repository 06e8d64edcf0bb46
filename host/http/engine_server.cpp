#include "host/http/engine_server.h"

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
    int n = threadCount_ > 0 ? threadCount_ : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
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
        w->inbox = std::make_unique<BatchInbox>(*w->io);
        if (!w->inbox->isOpen()) {
            w->acceptor.reset();
            w->inbox.reset();
            continue;
        }
        asio::post(*w->io, [this, worker = w.get()] {
            worker->inbox->start([this, worker](AcceptedBatch &batch) {
                for (AcceptedSocket &a : batch.made) adopt(*worker, std::move(a.socket), a.peer, true);
            });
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

namespace {

// Takes connections from the backlog, at most a batch; returns 0 once it is
// empty, or the errno that stopped the taking. One that admit refuses (over
// its address's limit) is closed unanswered at once.
int takeBacklog(int listening, std::vector<AcceptedFd> &taken,
                const std::function<bool(const tcp::endpoint &)> &admit) {
    constexpr std::size_t kBatch = 64;
    while (taken.size() < kBatch) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int fd = ::accept4(listening, reinterpret_cast<sockaddr *>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // A client gone before it was taken is not the server's trouble.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
        }
        tcp::endpoint peer;
        std::memcpy(peer.data(), &address, std::min<std::size_t>(length, peer.capacity()));
        peer.resize(std::min<std::size_t>(length, peer.capacity()));
        AcceptedFd accepted(fd, peer);
        if (admit(peer)) taken.push_back(std::move(accepted));
    }
    return 0;
}

}  // namespace

// On the worker's own thread. The worker takes the connections; their
// sockets are made on the registrar's thread (socket_registrar.h) and come
// back here to start. The address comes with the accept itself; asking the
// socket later is one more system call per connection.
void Server::accept(Worker &worker) {
    worker.acceptor->async_wait(tcp::acceptor::wait_read, [this, &worker](error_code ec) {
        if (ec == asio::error::operation_aborted || !worker.acceptor->is_open()) return;
        std::vector<AcceptedFd> taken;
        int failed = ec ? ec.value()
                        : takeBacklog(worker.acceptor->native_handle(), taken,
                                      [this](const tcp::endpoint &peer) { return admit(peer); });
        if (!taken.empty())
            registrar_.make(std::make_unique<AcceptedBatch>(*worker.io, *worker.inbox, std::move(taken)));
        if (failed) {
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

// Counts a connection in under the per-address limit as it is accepted, so
// connections are counted in the order they came. A trusted proxy's is
// counted once its PROXY header names the client.
bool Server::admit(const tcp::endpoint &peer) {
    const asio::ip::address address = peer.address();
    return trusted(address) || peers_.admit(address.to_string());
}

// A connection just accepted from peer; admitted tells it was counted in
// already (admit above).
void Server::adopt(Worker &worker, tcp::socket socket, const tcp::endpoint &peer, bool admitted) {
    error_code ec;
    const asio::ip::address address = peer.address();
    const bool proxied = trusted(address);
    std::string ip = address.to_string();
    if (!socket.is_open()) {  // the registrar could not make it
        if (admitted && !proxied) peers_.leave(ip);
        return;
    }
    if (!admitted && !proxied && !peers_.admit(ip)) {
        // That address has its most connections open: this one is closed
        // unanswered, and the descriptor is free for others at once.
        socket.close(ec);
        return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    ConnId id = nextEngineId();
    std::shared_ptr<Connection> c;
    if (tls_)
        c = makeTlsConnection(*this, worker.io, id, std::move(socket), std::move(ip), *contexts_.defaultContext());
    else
        c = makePlainConnection(*this, worker.io, id, std::move(socket), std::move(ip));
    if (proxied) c->expectProxyHeader();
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
            error_code ec;
            tcp::endpoint peer;
            for (int taken = 0; taken < asio::socket_base::max_listen_connections; ++taken) {
                tcp::socket socket(*worker->io);
                worker->acceptor->accept(socket, peer, ec);
                if (ec) break;
                adopt(*worker, std::move(socket), peer, false);
            }
            worker->acceptor->close(ec);
            // What this worker accepted before is served too. The registrar
            // never waits for a worker, so this wait is short.
            registrar_.flush();
            worker->inbox->close();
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
    for (auto &c : all) c->disconnect();
    all.clear();
    for (auto &w : workers_) w->work.reset();
    relay_.stop();
    registrar_.flush();  // nothing is on its way to an inbox that goes below
    for (auto &w : workers_) w->acceptor.reset();
    for (Shard &s : shards_) {
        std::lock_guard lock(s.mutex);
        s.map.clear();
    }
    workers_.clear();
    // Connections still held elsewhere, and accepted ones the workers never
    // took from the registrar, no longer count against their addresses.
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
