/*
 * Answers upgrade requests and echoes WebSocket messages. onUpgrade answers a CONNECT tunnel with
 * 200, a WebSocket request carrying a key with 101 and the accept token from webSocketAccept, and
 * refuses everything else with -1. onWSMessageComplete closes the channel on a close frame and
 * otherwise sends the payload back with the frame's own flags and opcode.
 */
#include "host/http/websocket.h"

#include "common/digest.h"
#include "host/http/exchange.h"

#include <openssl/evp.h>

#include <utility>

namespace raven {
namespace {
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::uint8_t kOpClose = 8;
}  // namespace

std::string webSocketAccept(std::string_view key) {
    std::string text(key);
    text.append(kGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The 20-byte SHA-1 gives 28 base64 characters; if the digest fails the token is empty.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
    return base64Encode(std::string_view(reinterpret_cast<const char *>(digest), length));
}

int onUpgrade(Exchange &exchange, UpgradeKind kind) {
    if (kind == UpgradeKind::HttpTunnel) {
        exchange.answer(200, "OK", {}, {});
        return 0;
    }
    if (kind != UpgradeKind::WebSocket) return -1;
    std::string_view key = exchange.head().header("Sec-WebSocket-Key");
    // A WebSocket upgrade without a key is refused before any answer is written.
    if (key.empty()) return -1;
    std::string accept = webSocketAccept(key);
    const HeaderField headers[] = {{"Connection", "Upgrade"}, {"Upgrade", "WebSocket"}, {"Sec-WebSocket-Accept", accept}};
    exchange.answer(101, "Switching Protocols", headers, {});
    return 0;
}

int onWSMessageComplete(SocketEngine &, WsChannel &channel) {
    const WsMessageState &state = channel.state();
    if (state.opcode == kOpClose) {
        channel.disconnect();
        return 0;
    }
    // Same final, reserved bits and opcode, so a text message comes back as text; takePayload
    // hands over the payload received.
    channel.send(state.final, state.reserved, state.opcode, channel.takePayload());
    return 0;
}

}  // namespace raven
