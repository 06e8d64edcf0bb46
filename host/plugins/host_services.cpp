#include "host/plugins/host_services.h"

#include "host/log/console_log.h"

namespace {

std::string_view text(const char *s) { return s ? std::string_view(s) : std::string_view(); }

}  // namespace

extern "C" void hostLog(const char *category, const char *content, const char *colour, int32_t debugOnly) {
    try {
        raven::consoleLog(text(category), text(content), text(colour), debugOnly == 1);
    } catch (...) {
        // Out of memory while building the line: the line is lost, the plug-in goes on.
    }
}

namespace raven {

HostServices hostServices() { return {hostLog, hostSendResponse, hostSendFile}; }

}  // namespace raven
