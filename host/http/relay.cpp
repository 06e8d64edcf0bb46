#include "host/http/relay.h"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace raven::engine {

// What a leading thread knows of itself: its lane, the call the event just
// left for after it, and whether the lane was taken from it during a call.
struct Relay::Lead {
    Relay *relay = nullptr;
    Lane *lane = nullptr;
    void (*call)(void *) = nullptr;  // null: none
    std::shared_ptr<void> subject;
    bool inCall = false;  // a call runs: what it posts goes behind the waiting events
    bool handedOff = false;
};

namespace {

thread_local Relay::Lead *currentLead = nullptr;

std::int64_t ticksNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::int64_t ticks(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
}

// The thread waits (on the network, a lock, a sleep) rather than runs or
// waits for a processor. Asked of the kernel only for a call that lasts.
bool asleep(int tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    std::string_view stat(text, static_cast<std::size_t>(n));
    std::size_t close = stat.rfind(')');  // the name in parentheses may hold anything
    if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    return state == 'S' || state == 'D';
}

// The call goes to `io` as an event of its own, after what waits there.
void postAfter(boost::asio::io_context &io, void (*call)(void *), std::shared_ptr<void> subject) {
    boost::asio::post(io, [call, subject = std::move(subject)]() mutable {
        Relay::postCall(call, std::move(subject));
    });
}

}  // namespace

Relay::~Relay() {
    stop();
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (auto &r : runners_) r->wake.notify_one();
        changed_.notify_all();
    }
    if (supervisor_.joinable()) supervisor_.join();
    for (auto &r : runners_) r->thread.join();
    figures_.relayThreads.add(-static_cast<std::int64_t>(runners_.size()));
}

void Relay::start(const std::vector<std::shared_ptr<boost::asio::io_context>> &ios) {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    for (const auto &io : ios) {
        auto lane = std::make_shared<Lane>();
        lane->io = io;
        lanes_.push_back(lane);
        give(lane);
    }
    if (!supervisor_.joinable()) supervisor_ = std::thread([this] { supervise(); });
}

void Relay::stop() {
    std::unique_lock lock(mutex_);
    if (!running_) return;
    // The supervisor goes on meanwhile: a lane whose leader is in a call is
    // handed on, so the io_context runs out without waiting for the call.
    changed_.wait(lock, [this] {
        return std::all_of(lanes_.begin(), lanes_.end(), [](const auto &l) { return l->ended; });
    });
    lanes_.clear();
    running_ = false;
}

bool Relay::inCall(std::size_t worker) const {
    std::lock_guard lock(mutex_);
    return worker < lanes_.size() && lanes_[worker]->callSince.load(std::memory_order_relaxed) > 0;
}

int Relay::threads() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(runners_.size());
}

int Relay::spares() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(spares_.size());
}

void Relay::postCall(std::function<void()> call) {
    // The callable becomes the subject of a plain call that runs it.
    postCall([](void *callable) { (*static_cast<std::function<void()> *>(callable))(); },
             std::make_shared<std::function<void()>>(std::move(call)));
}

void Relay::postCall(void (*call)(void *subject), std::shared_ptr<void> subject) {
    Lead *lead = currentLead;
    if (!lead) {
        call(subject.get());
        return;
    }
    if (!lead->call && !lead->inCall) {
        lead->call = call;  // runs as soon as this event is over
        lead->subject = std::move(subject);
        return;
    }
    // A second call from the same event, or one from inside a call: an event
    // of its own. Left in the lead, a call's call would wait for the next
    // unrelated event, and one left by a call whose worker was handed off
    // would be the new leader's anyway.
    postAfter(*lead->lane->io, call, std::move(subject));
}

// Under mutex_: a spare takes the lane, else a new thread while there is room.
void Relay::give(const std::shared_ptr<Lane> &lane) {
    Runner *runner;
    if (!spares_.empty()) {
        runner = spares_.back();
        spares_.pop_back();
    } else {
        runners_.push_back(std::make_unique<Runner>());
        figures_.relayThreads.add(1);
        runner = runners_.back().get();
        runner->thread = std::thread([this, runner] { run(*runner); });
    }
    runner->lane = lane;
    runner->wake.notify_one();
}

void Relay::run(Runner &self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        self.wake.wait(lock, [&] { return self.lane || closing_; });
        if (!self.lane) return;
        std::shared_ptr<Lane> lane = std::move(self.lane);
        lock.unlock();
        bool handedOff = lead(lane);
        lock.lock();
        if (!handedOff) {
            lane->ended = true;
            changed_.notify_all();
        }
        spares_.push_back(&self);
    }
}

bool Relay::lead(const std::shared_ptr<Lane> &lane) {
    Lead me;
    me.relay = this;
    me.lane = lane.get();
    currentLead = &me;
    lane->leaderTid.store(static_cast<int>(::gettid()), std::memory_order_relaxed);
    while (lane->io->run_one() > 0) {
        if (!me.call) continue;
        // The call runs outside the io_context: if it lasts, the next leader
        // runs the io_context meanwhile, and this thread never touches it again.
        std::int64_t since = std::max<std::int64_t>(ticksNow(), 1);
        lane->starts.store(lane->starts.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        callStarted(*lane, since);
        void (*call)(void *) = std::exchange(me.call, nullptr);
        std::shared_ptr<void> subject = std::move(me.subject);
        figures_.relayBusy.add(1);
        me.inCall = true;
        call(subject.get());
        me.inCall = false;
        subject.reset();  // what it holds goes before the lane goes on
        figures_.relayBusy.add(-1);
        if (!lane->callSince.compare_exchange_strong(since, 0)) {
            me.handedOff = true;
            break;
        }
    }
    currentLead = nullptr;
    return me.handedOff;
}

void Relay::callStarted(Lane &lane, std::int64_t since) {
    if (!supervisorAsleep_.publish(lane.callSince, since)) return;
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

bool Relay::anyCall() const {
    return std::any_of(lanes_.begin(), lanes_.end(),
                       [this](const auto &l) { return supervisorAsleep_.look(l->callSince) > 0; });
}

std::uint64_t Relay::callsStarted() const {
    std::uint64_t n = 0;
    for (const auto &lane : lanes_) n += lane->starts.load(std::memory_order_relaxed);
    return n;
}

// Looks every kHandOffAfter for a call that has lasted that long and hands
// its lane on. Asleep only after a look that found no call running and none
// started since the one before: under steady traffic a call start costs no
// wake-up, and an idle host no ticks.
void Relay::supervise() {
    std::unique_lock lock(mutex_);
    std::uint64_t seen = 0;
    while (!closing_) {
        supervisorAsleep_.arm();  // then look: a call that starts after the look wakes it
        std::uint64_t started = callsStarted();
        if (!anyCall() && started == seen) {
            changed_.wait(lock);
            continue;
        }
        supervisorAsleep_.disarm();
        seen = started;
        changed_.wait_for(lock, kHandOffAfter);
        std::int64_t now = ticksNow();
        for (const auto &lane : lanes_) {
            std::int64_t since = lane->callSince.load();
            if (since <= 0 || now - since < ticks(kHandOffAfter) || lane->ended) continue;
            bool full = spares_.empty() && static_cast<int>(runners_.size()) >= maxThreads_;
            if (full && lane->stallCounted == since) continue;  // this call's stall is counted already
            if (now - since < ticks(kHandOffAnyway) && !asleep(lane->leaderTid.load(std::memory_order_relaxed)))
                continue;
            if (full) {
                // A call that would be handed off, with no thread to take its worker.
                lane->stallCounted = since;
                figures_.noSpare.add();
                continue;
            }
            if (lane->callSince.compare_exchange_strong(since, kTaken)) {
                figures_.handOffs.add();
                give(lane);
            }
        }
    }
}

}  // namespace raven::engine
