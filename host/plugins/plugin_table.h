// pluginTable: the loaded plug-ins in load order, shared between the console
// thread (which alone changes it) and the request threads (which route).
//
// The console thread changes the list under the table's mutex and publishes
// each new list as an immutable copy. Routing takes no lock: each thread keeps
// the copy it last saw and takes the new one (under the mutex) only when a
// change was published. Withdrawing a record takes it out of the list, then
// closes its gate (enter_gate.h): once no request thread is inside the
// plug-in, its module can be released.
#pragma once

#include "host/http/request_route.h"
#include "host/metrics/host_figures.h"
#include "host/plugins/enter_gate.h"
#include "host/plugins/raven_plugin.h"

#include <atomic>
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

    std::atomic<int> state{1};  // 1 running (gets requests), 0 stopped; the console writes it

    // Routing's hold on the module: request threads inside httpAsk, the
    // console withdrawing it.
    EnterGate gate;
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
    // no request thread is inside it (withdrawn again: at once). Returns its
    // former position (0-based).
    std::size_t withdraw(const RecordPtr &record);
    // Puts a withdrawn record back at its position.
    void restore(std::size_t position, RecordPtr record);

    // Request threads: calls httpAsk of every running record once per
    // fragment found in the path, in table order.
    // Returns the number of calls made.
    int route(const RoutedRequest &request);

private:
    using List = std::vector<RecordPtr>;
    struct RoutedCopy;
    RoutedCopy &routedCopy() const;
    void publish();                     // under mutex_: records_ as routing's new list

    mutable std::mutex mutex_;
    List records_;                  // under mutex_
    std::shared_ptr<const List> published_ = std::make_shared<const List>();  // under mutex_
    std::atomic<std::uint64_t> version_{0};  // of published_; unique among all tables
};

// The process-wide table, empty at start.
PluginTable &pluginTable();

}  // namespace raven
