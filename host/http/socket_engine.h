// The socket engine: an HTTP/1.1 server (optionally TLS, with WebSocket
// framing after an upgrade) that reports each connection's life through the
// events of EngineListener. Request code sees only this header; the sockets,
// the parser and OpenSSL live behind it.
//
// Threads: the engine runs its own worker threads while started; each
// connection lives on one of them, so its events are delivered in order, one
// at a time. Every operation below may be
// called from any thread; operations on a connection that is gone return false
// or empty results.
#pragma once

#include "common/digest.h"  // base64Encode, one of the engine's operations

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace raven {

using ConnId = std::intptr_t;  // 0 means none
using EngineHeader = std::pair<std::string, std::string>;
using EngineHeaderList = std::vector<EngineHeader>;

class SocketEngine;

enum class UpgradeKind { None = 0, WebSocket = 1, HttpTunnel = 2 };

// One WebSocket frame as it was received.
struct WsMessageState {
    bool final = false;
    std::uint8_t reserved = 0;  // RSV1..RSV3 as the three low bits
    std::uint8_t opcode = 0;
    bool masked = false;
    std::uint64_t bodyLength = 0;     // payload length of the frame
    std::uint64_t bodyRemaining = 0;  // bytes of it not yet delivered
};

// The event routines. Result 0 lets the engine go on; -1 from onUpgrade
// refuses the upgrade (the connection is closed).
class EngineListener {
public:
    virtual ~EngineListener() = default;
    virtual int onPrepareListen(SocketEngine &server) = 0;
    virtual int onAccept(SocketEngine &server, ConnId conn) = 0;
    virtual int onHandShake(SocketEngine &server, ConnId conn) = 0;
    virtual int onHeadersComplete(SocketEngine &server, ConnId conn) = 0;
    virtual int onBody(SocketEngine &server, ConnId conn, const char *data, std::size_t length) = 0;
    // Result 1 holds the connection: it reads no further request until
    // resumeReceive, so pipelined requests are answered in order.
    virtual int onMessageComplete(SocketEngine &server, ConnId conn) = 0;
    virtual int onUpgrade(SocketEngine &server, ConnId conn, UpgradeKind kind) = 0;
    virtual int onParseError(SocketEngine &server, ConnId conn, int code, std::string_view description) = 0;
    virtual int onWSMessageBody(SocketEngine &server, ConnId conn, const char *data, std::size_t length) = 0;
    virtual int onWSMessageComplete(SocketEngine &server, ConnId conn) = 0;
    // errorCode 0: the connection ended normally (peer closed, disconnect, release).
    virtual int onClose(SocketEngine &server, ConnId conn, int operation, int errorCode) = 0;
    virtual int onShutdown(SocketEngine &server) = 0;
};

// Limits applied to every connection.
struct EngineLimits {
    std::uint64_t maxBodyBytes = 67108864;  // request bodies and WebSocket frames
    std::uint32_t maxHeaderBytes = 65536;   // request line and headers together
    int idleSeconds = 60;                   // keep-alive and handshake silence
    int headerSeconds = 10;                 // a request head from its first byte
    int bodySeconds = 300;                  // a request body from the end of its head
};

// Server-name routine: the context index to use for a client that names a server.
using ServerNameFn = std::function<int(std::string_view serverName)>;

// HTTP tokens (methods, header names, upgrade protocols) compare without
// regard to ASCII case.
bool equalsNoCase(std::string_view a, std::string_view b);

// The head of the request a connection received last (valid until the next
// request's head is complete on that connection).
struct RequestHead {
    std::string method;  // as sent
    std::string target;  // request target as sent
    std::string path;    // target without query string and fragment
    EngineHeaderList headers;
    bool keepAlive = true;
    UpgradeKind upgrade = UpgradeKind::None;

    std::string_view header(std::string_view name) const;  // case-insensitive, "" when absent
};

class SocketEngine {
public:
    virtual ~SocketEngine() = default;

    // Operation codes passed to onClose.
    enum Operation { OpUnknown = 0, OpAccept = 1, OpHandshake = 2, OpReceive = 3, OpSend = 4, OpClose = 5 };

    virtual bool isTls() const = 0;

    // TLS servers only, before start. Setup installs the default context (index 0)
    // and the server-name routine; add appends one (index >= 1) or returns -1.
    // verifyMode 1 asks the client for a certificate and verifies it against caFile.
    virtual bool setupTlsContext(int verifyMode, const std::string &certFile, const std::string &keyFile,
                                 const std::string &keyPassword, const std::string &caFile,
                                 ServerNameFn serverName) = 0;
    virtual int addTlsContext(int verifyMode, const std::string &certFile, const std::string &keyFile,
                              const std::string &keyPassword, const std::string &caFile) = 0;
    virtual void cleanupTlsContexts() = 0;

    // Run. start is false when the address or port cannot be bound (see lastError).
    virtual bool start(const std::string &bindAddress, std::uint16_t port) = 0;
    // Closes the listener and every connection (each gets onClose), then onShutdown.
    virtual bool stop() = 0;
    virtual int lastError() const = 0;
    virtual std::string lastErrorDesc() const = 0;
    virtual bool listenAddress(std::string &address, std::uint16_t &port) const = 0;

    // Connection.
    virtual bool setConnectionExtra(ConnId conn, std::shared_ptr<void> extra) = 0;
    virtual std::shared_ptr<void> getConnectionExtra(ConnId conn) const = 0;
    virtual bool remoteAddress(ConnId conn, std::string &address, std::uint16_t &port) const = 0;
    virtual bool isConnected(ConnId conn) const = 0;
    // Closes at once, dropping what is not yet sent.
    virtual bool disconnect(ConnId conn) = 0;
    // Closes once everything queued has been sent.
    virtual bool release(ConnId conn) = 0;
    virtual bool pendingDataLength(ConnId conn, std::size_t &pending) const = 0;
    // Blocks the calling thread (never an engine thread) until at most `limit`
    // bytes are pending or the connection is gone; false when gone.
    virtual bool waitPendingBelow(ConnId conn, std::size_t limit) = 0;
    virtual bool send(ConnId conn, std::string data) = 0;
    // Ends the hold that onMessageComplete's result 1 began.
    virtual bool resumeReceive(ConnId conn) = 0;

    // Request (the connection's last request head; nullptr when gone).
    virtual std::shared_ptr<const RequestHead> requestHead(ConnId conn) const = 0;

    // Answers. Head and body are queued as one; false when the connection is gone.
    virtual bool sendResponse(ConnId conn, int status, std::string_view reason, const EngineHeaderList &headers,
                              std::string_view body) = 0;
    virtual bool sendLocalFile(ConnId conn, const std::string &path, int status, std::string_view reason,
                               const EngineHeaderList &headers) = 0;
    virtual bool sendWSMessage(ConnId conn, bool final, std::uint8_t reserved, std::uint8_t opcode,
                               std::string_view body) = 0;
    // The state of the WebSocket frame being delivered (inside the two WS events).
    virtual bool wsMessageState(ConnId conn, WsMessageState &state) const = 0;
};

// A server on its own worker threads (0: one per processor).
std::unique_ptr<SocketEngine> createHttpServer(EngineListener &listener, EngineLimits limits, int workerThreads = 0);
std::unique_ptr<SocketEngine> createHttpsServer(EngineListener &listener, EngineLimits limits, int workerThreads = 0);

}  // namespace raven
