/*
 * Checks the WebSocket helpers against fixed vectors and against each other: the handshake accept
 * value, base64, and frames built by encodeWsFrame then read back through readWsFrameHead and
 * unmaskWsPayload, across every length form, masked and not, plus the head reader's answers on
 * cut-short and oversized input.
 */
#include "host/http/socket_engine.h"
#include "host/http/websocket.h"
#include "host/http/ws_frame.h"

#include <gtest/gtest.h>

namespace raven {
namespace {

TEST(WebSocketAccept, RfcSampleKey) {
    EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Base64, Rfc4648Vectors) {
    EXPECT_EQ(base64Encode(""), "");
    EXPECT_EQ(base64Encode("f"), "Zg==");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
    EXPECT_EQ(base64Encode("foo"), "Zm9v");
    EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
}

TEST(WsFrame, RoundTripAcrossLengthForms) {
    std::array<std::uint8_t, 4> mask{0x37, 0xfa, 0x21, 0x3d};
    // 0, 1 and 125 fit the seven-bit length, 126 and 65535 are the two edges of the 16-bit form,
    // and 65536 and 70000 need the 64-bit form, so every length encoding is exercised.
    for (std::size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 70000u}) {
        std::string payload(n, '\0');
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7);
        for (bool masked : {false, true}) {
            // Odd lengths clear the final bit and even ones set it, and reserved 5 sets two
            // non-adjacent bits, so a field read from the wrong bit position shows up.
            std::string frame = encodeWsFrame(n % 2 == 0, 5, 2, payload,
                                              masked ? std::optional(mask) : std::nullopt);
            WsFrameHead head;
            std::size_t headLength = 0;
            ASSERT_EQ(readWsFrameHead(frame, head, headLength), WsHeadResult::Complete);
            EXPECT_EQ(head.final, n % 2 == 0);
            EXPECT_EQ(head.reserved, 5);
            EXPECT_EQ(head.opcode, 2);
            EXPECT_EQ(head.masked, masked);
            EXPECT_EQ(head.payloadLength, n);
            ASSERT_EQ(frame.size(), headLength + n);
            std::string body = frame.substr(headLength);
            // Unmask in two uneven pieces, as the bytes may arrive.
            std::size_t split = n / 3;
            if (masked) {
                unmaskWsPayload(body.data(), split, head.mask, 0);
                unmaskWsPayload(body.data() + split, n - split, head.mask, split);
            }
            EXPECT_EQ(body, payload) << n << (masked ? " masked" : "");
        }
    }
}

TEST(WsFrame, RfcSingleFrameMaskedHello) {
    const std::string frame("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11);
    WsFrameHead head;
    std::size_t headLength = 0;
    ASSERT_EQ(readWsFrameHead(frame, head, headLength), WsHeadResult::Complete);
    std::string body = frame.substr(headLength);
    unmaskWsPayload(body.data(), body.size(), head.mask, 0);
    EXPECT_EQ(body, "Hello");
    EXPECT_EQ(encodeWsFrame(true, 0, 1, "Hello"), std::string("\x81\x05Hello", 7));
}

TEST(WsFrame, IncompleteAndInvalidHeads) {
    WsFrameHead head;
    std::size_t headLength = 0;
    std::string full = encodeWsFrame(true, 0, 2, std::string(70000, 'x'), std::array<std::uint8_t, 4>{1, 2, 3, 4});
    // With a 64-bit length and a mask the head is 14 bytes, so every shorter prefix, the empty one
    // included, must ask for more rather than fail.
    for (std::size_t cut = 0; cut < 14; ++cut)
        EXPECT_EQ(readWsFrameHead(full.substr(0, cut), head, headLength), WsHeadResult::NeedMore) << cut;
    std::string huge("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10);
    EXPECT_EQ(readWsFrameHead(huge, head, headLength), WsHeadResult::Invalid);
}

}  // namespace
}  // namespace raven
