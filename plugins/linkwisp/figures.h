// Linkwisp's figures, counted through the host's metrics service when the
// host offers one (the __hostExtras__ export); without it nothing is counted.
// Every figure is declared once when the host hands the service over, so a
// request only adds to a handle it looks up in a fixed table, without a lock.
#pragma once

#include "host/plugins/raven_plugin.h"

#include <chrono>
#include <string_view>

namespace raven::linkwisp {

// On the host's console thread, before __init__.
void attachFigures(const RavenHostExtras *extras);

// A form post's outcome: operation as logged ("creat", "change", "del",
// "set"), head as logged ("success", "fail(error key)", ...).
void countOutcome(std::string_view operation, std::string_view head);

enum class StoreCall { Upload, Remove, Purge };
void countStoreCall(StoreCall call, bool ok, std::chrono::steady_clock::duration took);

// "fail(error key)" -> "error_key", "success" -> "success"; "" when neither.
std::string_view outcomeResult(std::string_view head, char *buffer, std::size_t size);

}  // namespace raven::linkwisp
