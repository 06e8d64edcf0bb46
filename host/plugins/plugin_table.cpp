#include "host/plugins/plugin_table.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cassert>
#include <chrono>

namespace raven {

std::vector<std::string> splitAuthUrl(std::string_view authUrl) {
    std::vector<std::string> fragments;
    if (authUrl.empty()) return fragments;
    std::size_t start = 0;
    for (std::size_t comma; (comma = authUrl.find(',', start)) != std::string_view::npos; start = comma + 1)
        fragments.emplace_back(authUrl.substr(start, comma - start));
    if (start < authUrl.size()) fragments.emplace_back(authUrl.substr(start));
    return fragments;
}

bool fragmentMatches(std::string_view fragment, std::string_view path) {
    if (fragment.empty()) return !path.empty();
    return path.find(fragment) != std::string_view::npos;
}

namespace {

// Versions of published lists, unique across tables: a thread's copy is
// current exactly when its version is the table's.
std::atomic<std::uint64_t> lastVersion{0};

// The texts go to the plug-in as they are: each ends right before a NUL.
const char *zeroTerminated(std::string_view text) {
    if (text.empty()) return "";
    assert(text.data()[text.size()] == '\0');
    return text.data();
}

}  // namespace

void PluginTable::publish() {
    published_ = std::make_shared<const List>(records_);
    version_.store(lastVersion.fetch_add(1) + 1, std::memory_order_release);
}

// This thread's copy of the published list, taken again only after a change.
// While the thread routes, the copy stays: a route nested in a plug-in call
// (its answer takes up the next request on this very thread) must not free
// the records the outer one is calling.
struct PluginTable::RoutedCopy {
    std::uint64_t version = 0;
    std::shared_ptr<const List> list;
    int depth = 0;  // routes running on this thread
};

PluginTable::RoutedCopy &PluginTable::routedCopy() const {
    thread_local RoutedCopy copy;
    if (copy.depth == 0 && copy.version != version_.load(std::memory_order_acquire)) {
        std::lock_guard lock(mutex_);
        copy.list = published_;
        copy.version = version_.load(std::memory_order_relaxed);
    }
    return copy;
}

void PluginTable::append(RecordPtr record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    publish();
}

std::pair<int, PluginTable::RecordPtr> PluginTable::find(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < records_.size(); ++i)
        if (records_[i]->name == name) return {static_cast<int>(i) + 1, records_[i]};
    return {0, nullptr};
}

std::vector<PluginTable::RecordPtr> PluginTable::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

bool PluginTable::empty() const {
    std::lock_guard lock(mutex_);
    return records_.empty();
}

int PluginTable::state(const PluginRecord &record) const { return record.state.load(); }

void PluginTable::setState(PluginRecord &record, int state) { record.state.store(state); }

std::size_t PluginTable::withdraw(const RecordPtr &record) {
    std::size_t position;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(records_.begin(), records_.end(), record);
        position = static_cast<std::size_t>(it - records_.begin());
        if (it != records_.end()) records_.erase(it);
        publish();
    }
    // Threads still holding the former list may try to enter it: the gate
    // turns them away, and waits for those already inside.
    record->gate.withdraw();
    return position;
}

void PluginTable::restore(std::size_t position, RecordPtr record) {
    std::lock_guard lock(mutex_);
    position = std::min(position, records_.size());
    record->gate.reopen();
    records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(position), std::move(record));
    publish();
}

int PluginTable::route(const RoutedRequest &request) {
    struct Call {
        PluginRecord *record;
        int times;  // matching fragments
    };
    boost::container::small_vector<Call, 8> calls;
    RoutedCopy &copy = routedCopy();
    if (!copy.list) return 0;
    for (const RecordPtr &record : *copy.list) {
        if (record->state.load(std::memory_order_relaxed) != 1 || !record->httpAsk) continue;
        int times = 0;
        for (const std::string &fragment : record->fragments)
            if (fragmentMatches(fragment, request.path)) ++times;
        if (times == 0 || !record->gate.enter()) continue;  // entered: the module stays loaded until leave()
        calls.push_back({record.get(), times});
    }
    if (calls.empty()) return 0;

    const char *ip = zeroTerminated(request.ip), *method = zeroTerminated(request.method),
               *path = zeroTerminated(request.path), *referer = zeroTerminated(request.referer),
               *headers = zeroTerminated(request.headers);
    const void *body = request.body.empty() ? nullptr : request.body.data();
    const auto bodyLen = static_cast<std::intptr_t>(request.body.size());
    ++copy.depth;
    int made = 0;
    for (const Call &call : calls) {
        made += call.times;
        for (int i = 0; i < call.times; ++i) {
            auto start = std::chrono::steady_clock::now();
            call.record->httpAsk(request.isHttps ? 1 : 0, request.connId, ip, method, path, referer, headers, body,
                                 bodyLen);
            if (metrics::PluginFigures *figures = call.record->figures) {
                figures->calls.add();
                auto spent = std::chrono::steady_clock::now() - start;
                figures->callNanos.add(static_cast<std::uint64_t>(std::chrono::nanoseconds(spent).count()));
            }
        }
        call.record->gate.leave();
    }
    --copy.depth;
    return made;
}

PluginTable &pluginTable() {
    static PluginTable table;
    return table;
}

}  // namespace raven
