// The harness's console thread: every plug-in call but _Event_httpAsk runs
// on it, one at a time, as on the host's console thread, so that a call that
// never returns holds that thread and not the harness.
//
// The session's thread posts a call and waits for it, up to a bound; the
// console thread runs it and marks it done. Both sides under the Shared
// mutex. A call past its bound keeps running: the thread takes nothing more
// until it has returned, and one still inside at destruction is left to
// finish on its own (the thread then ends by itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ravenhost::plugtest {

class ConsoleThread {
public:
    ConsoleThread();
    ~ConsoleThread();
    ConsoleThread(const ConsoleThread &) = delete;
    ConsoleThread &operator=(const ConsoleThread &) = delete;

    enum class Result { Returned, PastBound, Busy };
    // Runs call on the console thread and waits for it at most bound.
    // Busy: a call from before is still inside; this one was not made.
    Result run(std::function<void()> call, std::chrono::milliseconds bound);
    // True once no call is inside, false when bound passed first.
    bool waitIdle(std::chrono::milliseconds bound);

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::function<void()> call;  // posted, not yet taken
        bool inside = false;         // a call is running
        bool stop = false;
    };
    static void loop(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace ravenhost::plugtest
