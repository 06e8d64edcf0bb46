/*
 * Each Lease holds one slot of the pool. acquire counts the slot in inUse_ before it opens a
 * connection outside the lock, so no more than size_ connections are ever open at once. A lease
 * that is destroyed hands its connection to giveBack, which frees the slot, keeps the connection
 * only while it is healthy, and wakes one waiter.
 */
#include "plugins/linkwisp/pg_pool.h"

#include <utility>

namespace raven::linkwisp {

PgPool::Lease::Lease(Lease &&other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {
    // With pool_ null, the moved-from lease's destructor gives nothing back, so inUse_ is lowered
    // once only.
    other.pool_ = nullptr;
}

PgPool::Lease::~Lease() {
    // This also runs when the open in acquire failed and conn_ is null, which frees the slot
    // counted at acquire.
    if (pool_) pool_->giveBack(std::move(conn_));
}

bool PgPool::Lease::reopen(std::string &error) {
    conn_.reset();
    if (!pool_) return false;
    conn_ = PgConnection::open(pool_->url_, pool_->limits_, error);
    return conn_ != nullptr;
}

PgPool::PgPool(std::string url, PgLimits limits, std::size_t size)
    : url_(std::move(url)), limits_(limits), size_(size < 1 ? 1 : size) {}

PgPool::Lease PgPool::acquire(std::string &error) {
    {
        std::unique_lock lock(lock_);
        const auto limit = std::chrono::milliseconds(limits_.statementTimeoutMs);
        // For example, with size 2, inUse_ 2 and no idle connection, the caller waits up to
        // statementTimeoutMs; the empty lease it gets then has no pool and leaves inUse_ alone.
        if (!returned_.wait_for(lock, limit, [&] { return !idle_.empty() || inUse_ + idle_.size() < size_; })) {
            error = "every connection of the pool is busy";
            return Lease(nullptr, nullptr);
        }
        ++inUse_;
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(conn));
        }
    }
    // Connecting may take up to connect_timeout: never under the lock.
    return Lease(this, PgConnection::open(url_, limits_, error));
}

void PgPool::giveBack(std::unique_ptr<PgConnection> conn) {
    {
        std::lock_guard lock(lock_);
        --inUse_;
        // A null or broken connection is dropped, so a later acquire opens a fresh one in its
        // place.
        if (conn && conn->healthy()) idle_.push_back(std::move(conn));
    }
    returned_.notify_one();
}

}  // namespace raven::linkwisp
