// A few PostgreSQL connections for one store, opened when first needed and
// reused. A connection that broke is dropped when it comes back; the next
// caller gets a fresh one, so a restarted server is picked up without a reload.
//
// Thread-safe: lock_ guards idle_ and inUse_; a leased connection belongs to
// the thread that holds the lease.
#pragma once

#include "plugins/linkwisp/pg_connection.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace raven::linkwisp {

class PgPool {
public:
    // One connection of the pool for one caller; back to the pool when destroyed.
    class Lease {
    public:
        Lease(Lease &&other) noexcept;
        Lease &operator=(Lease &&) = delete;
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        ~Lease();

        // A connection is held.
        explicit operator bool() const { return conn_ != nullptr; }
        PgConnection &operator*() const { return *conn_; }
        PgConnection *operator->() const { return conn_.get(); }
        // Swaps a broken connection for a new one; false when none opens.
        bool reopen(std::string &error);

    private:
        friend class PgPool;
        Lease(PgPool *pool, std::unique_ptr<PgConnection> conn) : pool_(pool), conn_(std::move(conn)) {}
        PgPool *pool_;
        std::unique_ptr<PgConnection> conn_;
    };

    PgPool(std::string url, PgLimits limits, std::size_t size);
    PgPool(const PgPool &) = delete;
    PgPool &operator=(const PgPool &) = delete;

    // An idle connection, or a new one while fewer than size are open;
    // otherwise waits for one to come back, at most one statement's limit.
    // An empty lease (reason in error) when none could be had.
    Lease acquire(std::string &error);

private:
    void giveBack(std::unique_ptr<PgConnection> conn);

    const std::string url_;
    const PgLimits limits_;
    const std::size_t size_;
    std::mutex lock_;
    std::condition_variable returned_;                // signalled under lock_
    std::vector<std::unique_ptr<PgConnection>> idle_;  // guarded by lock_
    std::size_t inUse_ = 0;                           // leased or opening; guarded by lock_
};

}  // namespace raven::linkwisp
