// pluginTable: the loaded plug-ins in load order, shared between the console
// thread (which alone changes it) and the request threads (which route).
//
// One mutex guards the list, every record's state and every record's count of
// calls in flight. Routing takes it only to pick the records a request goes
// to and to count itself in; the plug-in is called outside it. Withdrawing a
// record takes it out of routing and waits until no request thread is inside
// the plug-in, so its module can be released safely.
#pragma once

#include "host/http/request_route.h"
#include "host/metrics/host_figures.h"
#include "host/plugins/raven_plugin.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace raven {

struct PluginRecord {
    std::string name;        // file name without directory and ".so"
    void *module = nullptr;  // from the module loader
    std::string authUrl;     // what _GetAuthUrl returned; empty without it
    std::vector<std::string> fragments;  // authUrl split at ','
    PluginHttpAskFn httpAsk = nullptr;
    PluginVoidFn openWindow = nullptr;
    PluginReceiveOrderFn receiveOrder = nullptr;
    metrics::PluginFigures *figures = nullptr;  // its calls and their time; lock-free

    // Guarded by the table's mutex.
    int state = 1;          // 1 running (gets requests), 0 stopped
    int callsInFlight = 0;  // request threads inside httpAsk right now
};

// The fragments of an auth url: split at every ','; a trailing ',' adds none,
// an empty text gives none.
std::vector<std::string> splitAuthUrl(std::string_view authUrl);

// True when fragment occurs in path; an empty fragment occurs in every non-empty path.
bool fragmentMatches(std::string_view fragment, std::string_view path);

class PluginTable {
public:
    using RecordPtr = std::shared_ptr<PluginRecord>;

    // Console thread.
    void append(RecordPtr record);
    // Position counted from 1 and the record; 0 and nullptr when not loaded.
    std::pair<int, RecordPtr> find(std::string_view name) const;
    std::vector<RecordPtr> records() const;  // a copy, in table order
    bool empty() const;
    int state(const PluginRecord &record) const;
    void setState(PluginRecord &record, int state);
    // Takes the record out of routing and out of the table, then waits until
    // no request thread is inside it. Returns its former position (0-based).
    std::size_t withdraw(const RecordPtr &record);
    // Puts a withdrawn record back at its position.
    void restore(std::size_t position, RecordPtr record);

    // Request threads: calls httpAsk of every running record once per
    // fragment found in the path, in table order.
    // Returns the number of calls made.
    int route(const RoutedRequest &request);

private:
    void leave(PluginRecord &record);

    mutable std::mutex mutex_;
    std::condition_variable idle_;  // a withdrawn record's last call left
    std::vector<RecordPtr> records_;
};

// The process-wide table, empty at start.
PluginTable &pluginTable();

}  // namespace raven
