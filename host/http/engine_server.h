// A server of the engine: its listening socket, its workers (one io_context
// each, run by the relay's threads; every worker accepts on a duplicate of the
// listening socket and keeps the connections it accepted unless it is ahead
// of the others, worker_loads.h), its TLS contexts, and the table of live
// connections that stop() closes.
#pragma once

#include "host/http/connection.h"
#include "host/http/memory_trim.h"
#include "host/http/peer_counts.h"
#include "host/http/relay.h"
#include "host/http/tls_context_set.h"
#include "host/http/worker_loads.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace raven::engine {

// One worker: the io_context its leading thread runs (relay.h). Shared with
// every connection on it: a thread answering late may drop the last
// reference to a connection after stop, and its socket and timer must still
// find their io_context then.
struct Worker {
    std::size_t index = 0;  // its place in the server's workers and loads
    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    // Every worker accepts on the one listening socket (a duplicate of it),
    // so whichever is free takes the next connection in.
    std::unique_ptr<tcp::acceptor> acceptor;  // this worker's thread only, once running
    // Its connections' sockets (ready_loop.h); shared with them, as io is.
    std::shared_ptr<ReadyLoop> loop;
};

class Server : public SocketEngine {
public:
    Server(EngineListener &listener, EngineLimits limits, int threads, bool tls)
        : listener_(listener), limits_(limits),
          threadCount_(std::min(threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency())),
                                static_cast<int>(WorkerLoads::kMostWorkers))),
          tls_(tls), loads_(static_cast<std::size_t>(threadCount_)),
          relay_(limits.maxThreads, &metrics::serverFigures(tls)) {
        contexts_.offerHttp2(limits.http2);
    }
    ~Server() override { stop(); }

    EngineListener &listener() { return listener_; }
    const EngineLimits &limits() const { return limits_; }
    void forget(ConnId id);
    // Counts a client in under the per-address limit; false when it has its most open.
    bool admitPeer(const std::string &address) { return peers_.admit(address); }
    // Read by connections at every answer: only ever set by the controlling
    // thread, before the sweeps, and cleared when the stop is over.
    bool draining() const { return draining_->load(); }
    // The same flag, for what may outlive the server: an exchange answered
    // late, on a plug-in's thread, after teardown.
    std::shared_ptr<const std::atomic<bool>> drainFlag() const { return draining_; }

    bool isTls() const override { return tls_; }
    bool setupTlsContext(int verifyMode, const std::string &certFile, const std::string &keyFile,
                         const std::string &keyPassword, const std::string &caFile, ServerNameFn serverName) override {
        return tls_ && contexts_.setup({verifyMode, certFile, keyFile, keyPassword, caFile}, std::move(serverName));
    }
    int addTlsContext(int verifyMode, const std::string &certFile, const std::string &keyFile,
                      const std::string &keyPassword, const std::string &caFile) override {
        return tls_ ? contexts_.add({verifyMode, certFile, keyFile, keyPassword, caFile}) : -1;
    }
    void cleanupTlsContexts() override { contexts_.clear(); }
    std::optional<TlsLoadFault> reloadTlsContexts(const std::vector<TlsContextFiles> &files) override {
        if (!tls_) return TlsLoadFault{"", "not a TLS server"};
        return contexts_.reload(files);
    }
    std::vector<std::int64_t> tlsCertificateEnds() const override { return contexts_.certificateEnds(); }

    bool start(const std::string &bindAddress, std::uint16_t port) override;
    bool stop() override;
    void beginDrain() override;
    int lastError() const override {
        std::lock_guard lock(stateMutex_);
        return lastError_;
    }
    std::string lastErrorDesc() const override {
        std::lock_guard lock(stateMutex_);
        return lastErrorDesc_;
    }
    bool listenAddress(std::string &address, std::uint16_t &port) const override {
        std::lock_guard lock(stateMutex_);
        if (!running_) return false;
        address = listenIp_;
        port = listenPort_;
        return true;
    }

private:
    void accept(Worker &worker);
    bool trusted(const asio::ip::address &address) const;
    int takeIn(Worker &worker, std::size_t most);
    void place(Worker &taker, SocketFd socket, std::string ip, bool proxied);
    void adopt(Worker &worker, SocketFd socket, std::string ip, bool proxied, WorkerLoads::Place place);
    void closeAcceptors();
    std::vector<std::shared_ptr<Connection>> liveConnections() const;
    void sweep(const std::vector<std::shared_ptr<Connection>> &all);
    void waitDrained();

    EngineListener &listener_;
    const EngineLimits limits_;
    const int threadCount_;  // workers
    const bool tls_;
    // Set up while stopped, reloaded whole at any time (console thread),
    // read by handshakes as one snapshot (tls_context_set.h).
    TlsContextSet contexts_;
    // Run state: start and stop belong to one controlling thread; stateMutex_
    // guards what the getters read.
    mutable std::mutex stateMutex_;
    bool running_ = false;
    int lastError_ = 0;
    std::string lastErrorDesc_;
    std::string listenIp_;
    std::uint16_t listenPort_ = 0;
    std::vector<std::unique_ptr<Worker>> workers_;  // fixed while running
    std::unique_ptr<tcp::acceptor> acceptor_;       // the listening socket until the workers have theirs
    // Live connections by id, for stop(); each shard under its own lock.
    static constexpr std::size_t kShards = 16;
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<ConnId, std::shared_ptr<Connection>> map;
    };
    std::array<Shard, kShards> shards_;
    PeerCounts peers_{limits_.maxConnectionsPerIp};
    WorkerLoads loads_;  // open connections by worker (its own rules)
    // The drain: draining_ as above; drainUntil_ belongs to the controlling
    // thread; drainMutex_ with drainChanged_ wakes it when a connection ends.
    const std::shared_ptr<std::atomic<bool>> draining_ = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::time_point drainUntil_;
    std::mutex drainMutex_;
    std::condition_variable drainChanged_;
    MemoryTrim trim_;  // told of every close
    Relay relay_;  // last: its threads end before the rest goes

    void add(const std::shared_ptr<Connection> &c) {
        Shard &s = shards_[static_cast<std::size_t>(c->id()) % kShards];
        std::lock_guard lock(s.mutex);
        s.map.emplace(c->id(), c);
    }
};

}  // namespace raven::engine
