// HostState: the host's single process-wide record. Created at program start,
// released at exit. Field ownership across threads is noted per field.
#pragma once

#include "common/datetime.h"
#include "common/log_file.h"
#include "host/log/text_style.h"

#include <array>
#include <atomic>
#include <forward_list>
#include <mutex>
#include <string>
#include <string_view>

namespace raven {

struct Console {
    LogFile logFile;  // opened at start-up; written only by consoleLog
    int paneLines = 0;  // guarded by the console-log lock
    std::array<TextStyle, kStyleCount> styles;  // set up at start-up, then read-only
};

class HostState {
public:
    DateTime startTime;  // console thread, set once at start-up
    Console console;
    std::atomic<int> debugSwitch{0};  // console thread writes, any thread reads

    // Heartbeat path: written once at start-up while request threads may read it.
    std::string heartUrl() const;
    // True when path is the (non-empty) heartbeat path; no copy, no lock:
    // every request asks, from every engine thread.
    bool isHeartPath(std::string_view path) const;
    void setHeartUrl(std::string url);

private:
    // Every value ever set stays, so a reader never holds one that is freed;
    // it is set once a run (tests set it a few times).
    std::mutex setMutex_;  // serializes setters
    std::forward_list<std::string> heartUrls_;
    std::atomic<const std::string *> heartUrl_{nullptr};
};

// The process-wide instance.
HostState &hostState();

}  // namespace raven
