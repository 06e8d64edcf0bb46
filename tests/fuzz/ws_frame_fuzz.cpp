// WebSocket frame heads from a client: reading never overruns, and a head
// that reads complete comes back the same after encoding its frame again.
#include "host/http/ws_frame.h"
#include "tests/fuzz/fuzz_input.h"

#include <string>

using raven::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    raven::WsFrameHead head;
    std::size_t headLength = 0;
    if (raven::readWsFrameHead(bytes, head, headLength) != raven::WsHeadResult::Complete) return 0;
    require(headLength >= 2 && headLength <= 14 && headLength <= size);

    std::string payload(bytes.substr(headLength, static_cast<std::size_t>(
                                                     std::min<std::uint64_t>(head.payloadLength, size - headLength))));
    std::string original = payload;
    raven::unmaskWsPayload(payload.data(), payload.size(), head.mask, 0);
    if (head.masked) {
        // Unmasking in two pieces at any split equals unmasking at once.
        std::string pieces = original;
        std::size_t cut = pieces.size() / 3;
        raven::unmaskWsPayload(pieces.data(), cut, head.mask, 0);
        raven::unmaskWsPayload(pieces.data() + cut, pieces.size() - cut, head.mask, cut);
        require(pieces == payload);
    }

    std::string frame = raven::encodeWsFrame(head.final, head.reserved, head.opcode, payload,
                                             head.masked ? std::optional(head.mask) : std::nullopt);
    raven::WsFrameHead again;
    std::size_t againLength = 0;
    require(raven::readWsFrameHead(frame, again, againLength) == raven::WsHeadResult::Complete);
    require(again.final == head.final && again.reserved == head.reserved && again.opcode == head.opcode &&
            again.masked == head.masked && again.payloadLength == payload.size());
    require(frame.size() == againLength + payload.size());
    if (head.masked) require(frame.substr(againLength) == original);
    return 0;
}
