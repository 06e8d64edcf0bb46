// The socket engine: an HTTP/1.1 server (optionally TLS, with WebSocket
// framing after an upgrade) that reports each connection's life through the
// events of EngineListener. Request code sees only this header; the sockets,
// the parser and OpenSSL live behind it.
//
// Threads: the engine runs its own worker threads while started; each
// connection lives on one of them, so its events are delivered in order, one
// at a time. A request travels on as an Exchange (exchange.h), which is
// answered from any thread.
#pragma once

#include "common/digest.h"  // base64Encode, one of the engine's operations
#include "host/http/trusted_proxies.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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

// Other: an Upgrade header for a protocol the host does not speak.
enum class UpgradeKind { None = 0, WebSocket = 1, HttpTunnel = 2, Other = 3 };

// One WebSocket frame as it was received.
struct WsMessageState {
    bool final = false;
    std::uint8_t reserved = 0;  // RSV1..RSV3 as the three low bits
    std::uint8_t opcode = 0;
    bool masked = false;
    std::uint64_t bodyLength = 0;     // payload length of the frame
    std::uint64_t bodyRemaining = 0;  // bytes of it not yet delivered
};

class Exchange;

// A WebSocket connection while one of its messages is delivered: the frame's
// state, its payload, and the replies. Valid only during onWSMessageComplete.
class WsChannel {
public:
    virtual ConnId id() const = 0;
    virtual const WsMessageState &state() const = 0;
    virtual std::string takePayload() = 0;
    virtual bool send(bool final, std::uint8_t reserved, std::uint8_t opcode, std::string_view payload) = 0;
    // Closes at once, dropping what is not yet sent.
    virtual void disconnect() = 0;

protected:
    ~WsChannel() = default;
};

// The event routines, called on the connection's engine thread. Result 0
// lets the engine go on; -1 from onUpgrade refuses the upgrade (the
// connection is closed).
class EngineListener {
public:
    virtual ~EngineListener() = default;
    virtual int onPrepareListen(SocketEngine &server) = 0;
    // remoteIp is the client's: behind a trusted proxy, the one its PROXY
    // header named (the event comes once the header is read).
    virtual int onAccept(SocketEngine &server, ConnId conn, const std::string &remoteIp) = 0;
    // A complete request that is not an upgrade. The connection takes up no
    // further request until the exchange is answered or left unanswered.
    virtual int onMessageComplete(SocketEngine &server, std::shared_ptr<Exchange> exchange) = 0;
    // A complete request that asks for an upgrade (WebSocket, CONNECT tunnel
    // or another protocol); answered here or refused.
    virtual int onUpgrade(SocketEngine &server, Exchange &exchange, UpgradeKind kind) = 0;
    virtual int onParseError(SocketEngine &server, ConnId conn, int code, std::string_view description) = 0;
    // A connection from a trusted proxy cut before it began: its PROXY header
    // was wrong, late or missing. peerIp is the proxy's address.
    virtual int onProxyRefused(SocketEngine &server, ConnId conn, const std::string &peerIp,
                               std::string_view reason) = 0;
    // A whole frame of an upgraded WebSocket connection.
    virtual int onWSMessageComplete(SocketEngine &server, WsChannel &channel) = 0;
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
    int maxConnectionsPerIp = 1000;         // open connections of one client address; 0: no limit
    int maxThreads = 128;                   // engine threads, those in plug-in calls included
    int drainSeconds = 5;                   // how long a stop lets requests in work finish
    bool http2 = true;  // HTTP/2: offered by ALPN over TLS, taken with prior knowledge on plain HTTP
    // Peers whose connections begin with a PROXY protocol header naming the
    // client; empty: no connection may send one.
    TrustedProxies trustedProxies;
};

// Server-name routine: the context index to use for a client that names a server.
using ServerNameFn = std::function<int(std::string_view serverName)>;

// The files of one TLS context.
struct TlsContextFiles {
    int verifyMode = 0;  // 1: ask the client for a certificate, verified against caFile
    std::string certFile;
    std::string keyFile;
    std::string keyPassword;
    std::string caFile;  // empty: none
};

// A file a set of contexts could not load, and OpenSSL's reason (never the
// password).
struct TlsLoadFault {
    std::string file;
    std::string reason;
};

// HTTP tokens (methods, header names, upgrade protocols) compare without
// regard to ASCII case.
bool equalsNoCase(std::string_view a, std::string_view b);

// The head of one request, as its exchange holds it.
struct RequestHead {
    std::string method;  // as sent
    std::string target;  // request target as sent
    std::string path;    // target without query string and fragment
    EngineHeaderList headers;
    int version = 11;  // HTTP/1.1: 11, HTTP/1.0: 10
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
    // TLS servers only, any time after setup, from the console thread: loads
    // a whole new set (files[0] the default, then index 1, 2...; the
    // server-name routine of setup) and puts it in service for new
    // handshakes; open connections keep theirs. On a fault the set in service
    // stays and the fault is returned.
    virtual std::optional<TlsLoadFault> reloadTlsContexts(const std::vector<TlsContextFiles> &files) = 0;
    // The end of validity of the certificate of each context in service
    // (Unix time, 0 when unknown), by index. Any thread.
    virtual std::vector<std::int64_t> tlsCertificateEnds() const = 0;

    // Run. start is false when the address or port cannot be bound (see lastError).
    virtual bool start(const std::string &bindAddress, std::uint16_t port) = 0;
    // Closes the listener and every connection (each gets onClose), then onShutdown.
    // It drains first (beginDrain), for at most drainSeconds from the drain's start.
    virtual bool stop() = 0;
    // Running servers only; once, later calls change nothing: the listening
    // socket closes (what waits in its backlog is taken first), connections
    // with nothing in work close at once, the others after their answer, which
    // says "Connection: close". New connections are refused from here on.
    virtual void beginDrain() = 0;
    virtual int lastError() const = 0;
    virtual std::string lastErrorDesc() const = 0;
    virtual bool listenAddress(std::string &address, std::uint16_t &port) const = 0;

};

// On an engine thread, inside an event: runs `call` on this thread once the
// event is over, as a call that may wait (a plug-in's): past a moment the
// thread's other connections go on with another thread. Elsewhere: at once.
void runEngineCall(std::function<void()> call);
// The same for a function on a shared subject, without an allocation.
void runEngineCall(void (*call)(void *subject), std::shared_ptr<void> subject);

// A server on its own worker threads (0: one per processor).
std::unique_ptr<SocketEngine> createHttpServer(EngineListener &listener, EngineLimits limits, int workerThreads = 0);
std::unique_ptr<SocketEngine> createHttpsServer(EngineListener &listener, EngineLimits limits, int workerThreads = 0);

}  // namespace raven
