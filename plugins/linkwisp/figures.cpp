#include "plugins/linkwisp/figures.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

namespace raven::linkwisp {
namespace {

// Written once in attachFigures (the console thread, before any request of
// this plug-in), then only read.
std::atomic<HostMetricAddFn> addFn{nullptr};

struct OutcomeFigure {
    const char *operation;
    const char *result;
    std::atomic<std::intptr_t> handle{0};
};

// Every outcome the handlers log, and "other" per operation for a head not listed.
std::array<OutcomeFigure, 22> outcomes{{
    {"creat", "success"},     {"creat", "error_param"}, {"creat", "error_key"},  {"creat", "exist_url"},
    {"creat", "error_store"}, {"creat", "other"},       {"change", "success"},   {"change", "unexist"},
    {"change", "error_store"}, {"change", "other"},     {"del", "success"},      {"del", "unexist"},
    {"del", "error_store"},   {"del", "error_remove"},  {"del", "other"},        {"set", "success"},
    {"set", "error_param"},   {"set", "error_check"},   {"set", "error_upload"}, {"set", "other"},
    {"other", "other"},       {"other", "success"},
}};

constexpr const char *kCalls[] = {"upload", "remove", "purge"};
std::array<std::array<std::atomic<std::intptr_t>, 2>, 3> callCounts{};  // [call][ok]
std::array<std::atomic<std::intptr_t>, 3> callTimes{};

void add(std::intptr_t handle, double value) {
    HostMetricAddFn fn = addFn.load(std::memory_order_acquire);
    if (fn && handle) fn(handle, value);
}

}  // namespace

void attachFigures(const RavenHostExtras *extras) {
    // Only the fields that lie within the table the host built.
    constexpr std::size_t need = offsetof(RavenHostExtras, metricAdd) + sizeof(HostMetricAddFn);
    if (!extras || extras->size < need || !extras->metricDeclare || !extras->metricAdd) return;
    for (OutcomeFigure &o : outcomes) {
        std::string labels = std::string("operation=") + o.operation + ",result=" + o.result;
        o.handle.store(extras->metricDeclare("linkwisp_requests_total", "Form posts by operation and result",
                                             labels.c_str(), 0),
                       std::memory_order_relaxed);
    }
    for (std::size_t c = 0; c < 3; ++c) {
        for (int ok = 0; ok < 2; ++ok) {
            std::string labels = std::string("call=") + kCalls[c] + ",result=" + (ok ? "ok" : "failed");
            callCounts[c][static_cast<std::size_t>(ok)].store(
                extras->metricDeclare("linkwisp_store_calls_total", "Cloud store and CDN purge calls by result",
                                      labels.c_str(), 0),
                std::memory_order_relaxed);
        }
        std::string labels = std::string("call=") + kCalls[c];
        callTimes[c].store(extras->metricDeclare("linkwisp_store_call_duration_seconds",
                                                 "Duration of cloud store and CDN purge calls", labels.c_str(), 1),
                           std::memory_order_relaxed);
    }
    addFn.store(extras->metricAdd, std::memory_order_release);
}

std::string_view outcomeResult(std::string_view head, char *buffer, std::size_t size) {
    if (head == "success") return head;
    if (!head.starts_with("fail(") || !head.ends_with(")")) return {};
    std::string_view inner = head.substr(5, head.size() - 6);
    if (inner.empty() || inner.size() > size) return {};
    for (std::size_t i = 0; i < inner.size(); ++i) buffer[i] = inner[i] == ' ' ? '_' : inner[i];
    return std::string_view(buffer, inner.size());
}

void countOutcome(std::string_view operation, std::string_view head) {
    if (!addFn.load(std::memory_order_acquire)) return;
    char buffer[32];
    std::string_view result = outcomeResult(head, buffer, sizeof buffer);
    bool knownOperation = false;
    const OutcomeFigure *other = nullptr;
    for (const OutcomeFigure &o : outcomes) {
        if (operation != o.operation) continue;
        knownOperation = true;
        if (result == o.result) return add(o.handle.load(std::memory_order_relaxed), 1);
        if (std::strcmp(o.result, "other") == 0) other = &o;
    }
    if (!knownOperation) other = &outcomes[result == "success" ? 21 : 20];
    if (other) add(other->handle.load(std::memory_order_relaxed), 1);
}

void countStoreCall(StoreCall call, bool ok, std::chrono::steady_clock::duration took) {
    if (!addFn.load(std::memory_order_acquire)) return;
    auto c = static_cast<std::size_t>(call);
    add(callCounts[c][ok ? 1 : 0].load(std::memory_order_relaxed), 1);
    add(callTimes[c].load(std::memory_order_relaxed), std::chrono::duration<double>(took).count());
}

}  // namespace raven::linkwisp
