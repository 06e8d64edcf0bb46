#include "host/http/request_hold.h"

namespace raven::engine {

void RequestHold::clear() {
    state_.store(0, std::memory_order_release);
    std::string().swap(input_);
    blocked_ = false;
    drainWait_ = false;
}

bool RequestHold::end(Clock::time_point now) {
    endedAt_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    return state_.exchange(0, std::memory_order_acq_rel) & kWanted;
}

bool RequestHold::callBackWhenEnded() {
    int found = state_.load(std::memory_order_acquire);
    while (found & kHeld) {
        if (found & kWanted) return true;
        if (state_.compare_exchange_weak(found, found | kWanted, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void RequestHold::taken(std::size_t n) {
    input_.erase(0, n);
    if (input_.empty()) std::string().swap(input_);
}

RequestHold::Step RequestHold::next(bool backedUp) {
    for (;;) {
        bool isHeld = held();  // once: the hold may end at any moment
        if (blocked_ && !isHeld && !backedUp) {
            blocked_ = false;
            return Step::Take;
        }
        if (backedUp) {
            // The client does not take its answers: it may not pile up more.
            drainWait_ = true;
            return Step::Stop;
        }
        if (blocked_ && isHeld) {
            if (!callBackWhenEnded()) continue;  // it ended meanwhile: take the input up now
            if (input_.size() >= kMaxHeldInput) return Step::Stop;
        }
        return Step::Read;
    }
}

bool RequestHold::drained(bool belowHalf) {
    if (!drainWait_ || !belowHalf) return false;
    drainWait_ = false;
    return true;
}

}  // namespace raven::engine
