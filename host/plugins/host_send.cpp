// The two send services: they end in the HTTP service's responses.
#include "host/http/responses.h"
#include "host/plugins/header_text.h"
#include "host/plugins/host_services.h"

#include <string>

namespace {

std::string_view text(const char *s) { return s ? std::string_view(s) : std::string_view(); }

int lowBits(int32_t status) { return static_cast<int>(static_cast<std::uint32_t>(status) & 0xFFFFu); }

}  // namespace

extern "C" void hostSendResponse(int32_t isHttps, intptr_t connId, int32_t status, const char *reason,
                                 const char *headers, const void *body, intptr_t bodyLen) {
    try {
        std::string_view bytes;
        if (body && bodyLen > 0) bytes = std::string_view(static_cast<const char *>(body), static_cast<std::size_t>(bodyLen));
        raven::HeaderText fields = raven::parseHeaderText(text(headers));
        raven::sendAnswer(isHttps != 0, connId, lowBits(status), text(reason), fields.view(), bytes);
    } catch (...) {
        // The answer is lost; the connection's own time-out ends it.
    }
}

extern "C" void hostSendFile(int32_t isHttps, intptr_t connId, int32_t status, const char *reason,
                             const char *headers, const char *filePath) {
    try {
        raven::HeaderText fields = raven::parseHeaderText(text(headers));
        raven::sendFileAnswer(isHttps != 0, connId, std::string(text(filePath)), lowBits(status), text(reason),
                              fields.view());
    } catch (...) {
        // The answer is lost; the connection's own time-out ends it.
    }
}
