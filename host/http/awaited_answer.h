// The request a connection keeps for a later answer: its plug-in left it
// unanswered and may answer it from any thread within the keep-alive time.
//
// The handshake with the answer: keeping an item stores it and raises
// `kept_`, then the keeper looks at the item's own state again (has it been
// answered meanwhile?) and lets it go if so; an answer first claims the
// item's state (a sequentially consistent compare-exchange), then looks at
// `kept_` and lets the item go. Each side stores then loads, sequentially
// consistent on both, so in the one order of the four one of the two always
// sees the other: an item answered meanwhile is never kept. Nothing else
// goes across on `kept_`: an answer that sees it raised takes the lock
// before it touches the item. Most answers come to a connection that keeps
// nothing and skip the lock on that one load.
//
// The orders are a parameter, as for the other handshakes; the program uses
// the defaults. Weakened, this one loses only a store passing a later load,
// which is no data race: ThreadSanitizer cannot tell, only an item left kept.
//
// Threads: any; the item and the closed flag are under the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace raven::engine {

struct AwaitOrders {
    std::memory_order keep = std::memory_order_seq_cst;  // the keeper's raise of kept_
    std::memory_order look = std::memory_order_seq_cst;  // the answer's read of kept_
};

template <typename Item, AwaitOrders O = AwaitOrders{}>
class AwaitedAnswer {
public:
    using Clock = std::chrono::steady_clock;

    // Keeps the item from `now`, in place of none; false once closed.
    bool keep(std::shared_ptr<Item> item, Clock::time_point now) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        item_ = std::move(item);
        since_ = now;
        kept_.store(true, O.keep);
        return true;
    }

    // Lets the item go if it is the one kept (the next may be kept already).
    void forget(const Item &item) {
        if (!kept_.load(O.look)) return;
        std::shared_ptr<Item> gone;  // dropped outside the lock: its end may call back
        std::lock_guard lock(mutex_);
        if (item_.get() != &item) return;
        gone = std::move(item_);
        kept_.store(false, std::memory_order_release);
    }

    // Since when an item is kept, if one is.
    std::optional<Clock::time_point> since() const {
        std::lock_guard lock(mutex_);
        if (!item_) return std::nullopt;
        return since_;
    }

    // Keeps nothing more; hands back the item kept, for the caller to drop
    // outside any lock of its own.
    std::shared_ptr<Item> close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        kept_.store(false, std::memory_order_release);
        return std::move(item_);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Item> item_;  // under mutex_
    Clock::time_point since_;     // under mutex_
    bool closed_ = false;         // under mutex_
    std::atomic<bool> kept_{false};  // raised under mutex_; read by answers on any thread
};

}  // namespace raven::engine
