/*
 * Reads and writes WebSocket frame heads on plain byte strings. readWsFrameHead parses the flag
 * byte, the length and the optional mask without consuming any input. The caller unmasks payload
 * pieces with unmaskWsPayload as they arrive, and encodeWsFrame builds a whole frame, masking it
 * with the same XOR.
 */
#include "host/http/ws_frame.h"

namespace raven {

WsHeadResult readWsFrameHead(std::string_view bytes, WsFrameHead &head, std::size_t &headLength) {
    if (bytes.size() < 2) return WsHeadResult::NeedMore;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    WsFrameHead h;
    h.final = (byte(0) & 0x80) != 0;
    h.reserved = static_cast<std::uint8_t>((byte(0) >> 4) & 0x07);
    h.opcode = static_cast<std::uint8_t>(byte(0) & 0x0F);
    h.masked = (byte(1) & 0x80) != 0;
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t pos = 2;
    std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    // Every head byte must be present before any is read: a length of 126 with a mask needs 2 + 2
    // + 4 = 8 bytes. On NeedMore, head and headLength are left untouched.
    if (bytes.size() < pos + extra + (h.masked ? 4 : 0)) return WsHeadResult::NeedMore;
    if (extra != 0) {
        length = 0;
        // Extended lengths are big-endian: 0x01 0x2C gives 300.
        for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(pos + i);
        pos += extra;
        if (length >> 63) return WsHeadResult::Invalid;
    }
    h.payloadLength = length;
    if (h.masked) {
        for (std::size_t i = 0; i < 4; ++i) h.mask[i] = byte(pos + i);
        pos += 4;
    }
    head = h;
    headLength = pos;
    return WsHeadResult::Complete;
}

void unmaskWsPayload(char *data, std::size_t length, const std::array<std::uint8_t, 4> &mask, std::uint64_t offset) {
    for (std::size_t i = 0; i < length; ++i)
        data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ mask[(offset + i) & 3]);
}

std::string encodeWsFrame(bool final, std::uint8_t reserved, std::uint8_t opcode, std::string_view payload,
                          std::optional<std::array<std::uint8_t, 4>> mask) {
    std::string frame;
    // 14 is the longest head: two bytes, eight of length and four of mask.
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<char>((final ? 0x80 : 0) | ((reserved & 0x07) << 4) | (opcode & 0x0F)));
    std::uint8_t maskBit = mask ? 0x80 : 0;
    std::uint64_t n = payload.size();
    // The shortest length form is used: 0 to 125 in the second byte, up to 65535 in two bytes
    // after 126, and anything larger in eight bytes after 127.
    if (n < 126) {
        frame.push_back(static_cast<char>(maskBit | n));
    } else if (n <= 0xFFFF) {
        frame.push_back(static_cast<char>(maskBit | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xFF));
    } else {
        frame.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    // Computed before the mask bytes are appended, so it points just past them.
    std::size_t payloadAt = frame.size() + (mask ? 4 : 0);
    if (mask)
        for (std::uint8_t b : *mask) frame.push_back(static_cast<char>(b));
    frame.append(payload);
    if (mask) unmaskWsPayload(frame.data() + payloadAt, payload.size(), *mask, 0);
    return frame;
}

}  // namespace raven
