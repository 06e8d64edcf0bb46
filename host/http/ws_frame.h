// RFC 6455 frame codec, without sockets: the frame head read from received
// bytes, payload unmasking in pieces, and frames written for sending.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace raven {

struct WsFrameHead {
    bool final = false;
    std::uint8_t reserved = 0;  // RSV1..RSV3 as the three low bits
    std::uint8_t opcode = 0;
    bool masked = false;
    std::array<std::uint8_t, 4> mask{};
    std::uint64_t payloadLength = 0;
};

enum class WsHeadResult { Complete, NeedMore, Invalid };

// Reads a frame head from the start of `bytes`. Complete: `head` and
// `headLength` are set. Invalid: a 64-bit length with its top bit set.
WsHeadResult readWsFrameHead(std::string_view bytes, WsFrameHead &head, std::size_t &headLength);

// Unmasks `length` payload bytes in place; `offset` is the position of data[0]
// within the frame's payload.
void unmaskWsPayload(char *data, std::size_t length, const std::array<std::uint8_t, 4> &mask, std::uint64_t offset);

// A whole frame: head (masked when `mask` is given, as a client sends) and payload.
std::string encodeWsFrame(bool final, std::uint8_t reserved, std::uint8_t opcode, std::string_view payload,
                          std::optional<std::array<std::uint8_t, 4>> mask = std::nullopt);

}  // namespace raven
