#include "host/http/websocket.h"

#include "common/digest.h"
#include "host/console/console_log.h"
#include "host/http/connection_buffer.h"
#include "host/http/http_service.h"
#include "host/http/responses.h"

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
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
    return base64Encode(std::string_view(reinterpret_cast<const char *>(digest), length));
}

int onUpgrade(SocketEngine &server, ConnId conn, UpgradeKind kind) {
    if (kind == UpgradeKind::HttpTunnel) {
        sendAnswer(server.isTls(), conn, 200, "OK", {}, {});
        return 0;
    }
    if (kind != UpgradeKind::WebSocket) return 0;
    auto head = server.requestHead(conn);
    std::string_view key = head ? head->header("Sec-WebSocket-Key") : std::string_view();
    if (key.empty()) return -1;
    HeaderList headers{{"Connection", "Upgrade"}, {"Upgrade", "WebSocket"}, {"Sec-WebSocket-Accept", webSocketAccept(key)}};
    sendAnswer(server.isTls(), conn, 101, "Switching Protocols", std::move(headers), {});
    return 0;
}

int onWSMessageBody(SocketEngine &server, ConnId conn, const char *data, std::size_t length) {
    if (auto buffer = connectionBuffer(server, conn)) buffer->append(std::string_view(data, length));
    return 0;
}

int onWSMessageComplete(SocketEngine &server, ConnId conn) {
    WsMessageState state;
    if (!server.wsMessageState(conn, state)) {
        consoleLog(std::string("server/") + protocolName(&server), "error ws message\xA3\xBAget state fail.", "red",
                   true);
        state = WsMessageState{};
    }
    if (state.opcode == kOpClose) {
        server.disconnect(conn);
        return 0;
    }
    std::string body;
    if (auto buffer = connectionBuffer(server, conn)) body = buffer->takeAndClear();
    server.sendWSMessage(conn, state.final, state.reserved, state.opcode, body);
    return 0;
}

}  // namespace raven
