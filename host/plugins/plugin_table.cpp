#include "host/plugins/plugin_table.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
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

void PluginTable::append(RecordPtr record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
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

int PluginTable::state(const PluginRecord &record) const {
    std::lock_guard lock(mutex_);
    return record.state;
}

void PluginTable::setState(PluginRecord &record, int state) {
    std::lock_guard lock(mutex_);
    record.state = state;
}

std::size_t PluginTable::withdraw(const RecordPtr &record) {
    std::unique_lock lock(mutex_);
    auto it = std::find(records_.begin(), records_.end(), record);
    std::size_t position = static_cast<std::size_t>(it - records_.begin());
    if (it != records_.end()) records_.erase(it);
    // Out of the list, no request can enter it any more; wait for those inside.
    idle_.wait(lock, [&] { return record->callsInFlight == 0; });
    return position;
}

void PluginTable::restore(std::size_t position, RecordPtr record) {
    std::lock_guard lock(mutex_);
    position = std::min(position, records_.size());
    records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(position), std::move(record));
}

void PluginTable::leave(PluginRecord &record) {
    std::lock_guard lock(mutex_);
    if (--record.callsInFlight == 0) idle_.notify_all();
}

int PluginTable::route(const RoutedRequest &request) {
    struct Call {
        PluginRecord *record;
        int times;  // matching fragments
    };
    boost::container::small_vector<Call, 8> calls;
    {
        std::lock_guard lock(mutex_);
        for (const RecordPtr &record : records_) {
            if (record->state != 1 || !record->httpAsk) continue;
            int times = 0;
            for (const std::string &fragment : record->fragments)
                if (fragmentMatches(fragment, request.path)) ++times;
            if (times == 0) continue;
            ++record->callsInFlight;  // keeps the module loaded until leave()
            calls.push_back({record.get(), times});
        }
    }
    if (calls.empty()) return 0;

    // The contract hands zero-terminated texts to the plug-in.
    const std::string ip(request.ip), method(request.method), path(request.path), referer(request.referer),
        headers(request.headers);
    const void *body = request.body.empty() ? nullptr : request.body.data();
    const auto bodyLen = static_cast<std::intptr_t>(request.body.size());
    int made = 0;
    for (const Call &call : calls) {
        made += call.times;
        for (int i = 0; i < call.times; ++i) {
            auto start = std::chrono::steady_clock::now();
            call.record->httpAsk(request.isHttps ? 1 : 0, request.connId, ip.c_str(), method.c_str(), path.c_str(),
                                 referer.c_str(), headers.c_str(), body, bodyLen);
            if (metrics::PluginFigures *figures = call.record->figures) {
                figures->calls.add();
                auto spent = std::chrono::steady_clock::now() - start;
                figures->callNanos.add(static_cast<std::uint64_t>(std::chrono::nanoseconds(spent).count()));
            }
        }
        leave(*call.record);
    }
    return made;
}

PluginTable &pluginTable() {
    static PluginTable table;
    return table;
}

}  // namespace raven
