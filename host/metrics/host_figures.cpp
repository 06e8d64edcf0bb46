/*
 * Turns the outcome and protocol enums into label text, files each answer status under its
 * protocol and status class, and keeps two process-wide ServerFigures records, one plain and one
 * TLS. It also keeps a table of per-plug-in figures keyed by name. That table lives in a deque
 * under one mutex and only grows, so a reference handed out by pluginFigures stays valid as later
 * names are added. allPluginFigures copies names and pointers out under the same lock.
 */
#include "host/metrics/host_figures.h"

#include <deque>
#include <mutex>

namespace raven::metrics {

std::string_view outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Plugin: return "plugin";
    case Outcome::Heartbeat: return "heartbeat";
    case Outcome::Unanswered: return "unanswered";
    case Outcome::Ignored: return "ignored";
    case Outcome::Upgrade: return "upgrade";
    case Outcome::Refused400: return "refused_400";
    case Outcome::Refused413: return "refused_413";
    case Outcome::Refused431: return "refused_431";
    case Outcome::Count: break;
    }
    // Count is not a real outcome: it, and any value outside the enum, gives an empty name.
    return "";
}

std::string_view protocolName(Protocol protocol) {
    return protocol == Protocol::H2 ? "h2" : "http1";
}

void ServerFigures::answered(int status, Protocol protocol) {
    // The class index is status / 100 - 1. For example, 204 gives 1 (2xx), 100 gives 0 and 599
    // gives 4, so the bound check keeps the index inside the five classes.
    if (status >= 100 && status <= 599)
        answers[static_cast<std::size_t>(protocol)][static_cast<std::size_t>(status / 100 - 1)].add();
}

std::uint64_t ServerFigures::requestsOf(Outcome outcome) const {
    std::uint64_t n = 0;
    for (const auto &byOutcome : requests) n += byOutcome[static_cast<std::size_t>(outcome)].value();
    return n;
}

ServerFigures &serverFigures(bool isTls) {
    // These are function-local statics: built on the first call, with initialisation safe across
    // threads, and alive until the process exits.
    static ServerFigures plain, tls;
    return isTls ? tls : plain;
}

namespace {

// Under mutex: names and records only grow; records never move (deque).
struct PluginFigureTable {
    std::mutex mutex;
    std::deque<std::pair<std::string, PluginFigures>> entries;
};

PluginFigureTable &pluginTable() {
    static PluginFigureTable table;
    return table;
}

}  // namespace

PluginFigures &pluginFigures(const std::string &name) {
    PluginFigureTable &t = pluginTable();
    std::lock_guard lock(t.mutex);
    // This is a linear search, so a name looked up twice gets the same record rather than a second
    // one.
    for (auto &[known, figures] : t.entries)
        if (known == name) return figures;
    // The record is built in place at the back of the deque, and emplace_back on a deque never
    // relocates existing elements.
    return t.entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple())
        .second;
}

std::vector<std::pair<std::string, PluginFigures *>> allPluginFigures() {
    PluginFigureTable &t = pluginTable();
    std::lock_guard lock(t.mutex);
    std::vector<std::pair<std::string, PluginFigures *>> out;
    // The pointers point into the deque, which is only appended to.
    for (auto &[name, figures] : t.entries) out.emplace_back(name, &figures);
    return out;
}

}  // namespace raven::metrics
