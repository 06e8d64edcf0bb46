// WebSocket echo load: many connections, each sending one masked message and
// waiting for its echo, again and again for a fixed time. With --raw the same
// load runs against a plain TCP echo (started here) as the machine's limit.
// Usage: ws_bench (--url HOST:PORT | --raw) --size BYTES --connections N --seconds S
#include <utility>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// main clears this when the time is up. Each Client checks it before sending, so every
// send-and-read chain ends once it is false.
std::atomic<bool> running{true};
// Counts completed round trips over all connections, one per fully read echo.
std::atomic<std::uint64_t> messages{0};

// Builds one client frame. The first byte, 0x82, is FIN plus the binary opcode; next comes the
// length with the mask bit 0x80 set, then the four mask bytes, then the payload XORed with them in
// turn (i & 3). A 64-byte payload gives 2 + 4 + 64 = 70 bytes.
std::string maskedFrame(const std::string &payload) {
    std::string f;
    f.push_back(static_cast<char>(0x82));
    std::uint64_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        // 126 marks a 16-bit big-endian length, so 1000 bytes becomes 0xFE, 0x03, 0xE8.
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        // 127 marks a 64-bit big-endian length, written from the top byte down.
        f.push_back(static_cast<char>(0x80 | 127));
        for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xFF));
    }
    const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(reinterpret_cast<const char *>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
    return f;
}

// Server frames carry no mask, so only the header is added: 64 gives 66, 1000 gives 1004 and 70000
// gives 70010.
std::size_t echoLength(std::size_t payload) {  // the server's unmasked frame
    return payload + 2 + (payload < 126 ? 0 : payload <= 0xFFFF ? 2 : 8);
}

// One client connection: send, read the whole answer, repeat.
class Client : public std::enable_shared_from_this<Client> {
public:
    // buffer_ is sized to the full answer, so async_read completes only when the whole echo has
    // arrived.
    Client(asio::io_context &io, std::string request, std::size_t answer)
        : socket_(io), request_(std::move(request)), answer_(answer), buffer_(answer) {}
    tcp::socket &socket() { return socket_; }
    void run() {
        if (!running) return;
        // The handlers hold shared_from_this, which keeps the Client alive while an operation is
        // pending; any error ends this connection's loop with no retry.
        asio::async_write(socket_, asio::buffer(request_), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return;
            asio::async_read(self->socket_, asio::buffer(self->buffer_),
                             [self](error_code e, std::size_t) {
                                 if (e) return;
                                 ++messages;
                                 // The next round starts only after the echo is fully read, so
                                 // each connection has exactly one message in flight.
                                 self->run();
                             });
        });
    }

private:
    tcp::socket socket_;
    std::string request_;
    std::size_t answer_;
    std::vector<char> buffer_;
};

// Sends a fixed upgrade request and reads the head up to the blank line. It succeeds when the
// status code at offset 9, just after "HTTP/1.1 ", is 101.
bool upgrade(tcp::socket &s) {
    std::string hs = "GET /ws HTTP/1.1\r\nHost: bench\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    error_code ec;
    asio::write(s, asio::buffer(hs), ec);
    asio::streambuf head;
    asio::read_until(s, head, "\r\n\r\n", ec);
    return !ec && head.size() >= 12 && std::memcmp(asio::buffer_cast<const char *>(head.data()) + 9, "101", 3) == 0;
}

// The reference: a plain TCP echo on its own threads.
class RawEcho {
public:
    // Binds loopback on port 0 so the system picks a free port, which port() then reads back;
    // accepting starts at once.
    explicit RawEcho(asio::io_context &io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) { accept(); }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        acceptor_.async_accept([this](error_code ec, tcp::socket s) {
            if (!ec) {
                auto conn = std::make_shared<std::pair<tcp::socket, std::vector<char>>>(std::move(s),
                                                                                       std::vector<char>(65536));
                pump(conn);
            }
            accept();
        });
    }
    // Each connection echoes whatever one read returns, up to 65536 bytes, and reads again only
    // after that write finishes. The shared pair keeps the socket and buffer alive through the
    // handlers and is freed when an error ends the chain.
    static void pump(std::shared_ptr<std::pair<tcp::socket, std::vector<char>>> c) {
        c->first.async_read_some(asio::buffer(c->second), [c](error_code ec, std::size_t n) {
            if (ec) return;
            asio::async_write(c->first, asio::buffer(c->second.data(), n), [c](error_code e, std::size_t) {
                if (!e) pump(c);
            });
        });
    }
    tcp::acceptor acceptor_;
};

}  // namespace

int main(int argc, char **argv) {
    std::string url;
    bool raw = false;
    std::size_t size = 64;
    int connections = 50, seconds = 10;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--raw") raw = true;
        else if (a == "--url" && i + 1 < argc) url = argv[++i];
        else if (a == "--size" && i + 1 < argc) size = std::stoul(argv[++i]);
        else if (a == "--connections" && i + 1 < argc) connections = std::stoi(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc) seconds = std::stoi(argv[++i]);
    }
    asio::io_context serverIo;
    std::unique_ptr<RawEcho> echo;
    std::vector<std::thread> serverThreads;
    std::string host = "127.0.0.1", port;
    if (raw) {
        echo = std::make_unique<RawEcho>(serverIo);
        port = std::to_string(echo->port());
        // Starts one server thread per hardware thread, and one when the count is reported as 0.
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
            serverThreads.emplace_back([&] { serverIo.run(); });
    } else {
        auto colon = url.rfind(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "usage: ws_bench (--url HOST:PORT | --raw) --size N --connections N --seconds S\n");
            return 2;
        }
        host = url.substr(0, colon);
        port = url.substr(colon + 1);
    }

    std::string payload(size, 'x');
    // Raw mode sends and expects the bare payload; otherwise a masked frame goes out and an
    // unmasked frame of echoLength bytes comes back.
    std::string request = raw ? payload : maskedFrame(payload);
    std::size_t answer = raw ? size : echoLength(size);
    asio::io_context io;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(host, port);
    std::vector<std::shared_ptr<Client>> clients;
    // Connections are opened and upgraded one by one before any load starts, and a single failure
    // ends the run with status 1.
    for (int i = 0; i < connections; ++i) {
        auto c = std::make_shared<Client>(io, request, answer);
        error_code ec;
        asio::connect(c->socket(), endpoints, ec);
        if (ec || (!raw && !upgrade(c->socket()))) {
            std::fprintf(stderr, "connection %d failed\n", i);
            return 1;
        }
        c->socket().set_option(tcp::no_delay(true));
        clients.push_back(c);
    }
    // run() only queues the first write; nothing moves until clientThread runs io, one thread for
    // all connections.
    for (auto &c : clients) c->run();
    std::thread clientThread([&] { io.run(); });
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The count is read before running is cleared and io is stopped, so rounds still in flight are
    // not counted.
    std::uint64_t done = messages.load();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    running = false;
    // stop() abandons the pending reads and writes, so run() returns and the thread can be joined
    // even with echoes outstanding.
    io.stop();
    clientThread.join();
    serverIo.stop();
    for (auto &t : serverThreads) t.join();
    double rate = static_cast<double>(done) / elapsed;
    // MB/s counts payload bytes in one direction only, so 100000 msg/s of 64 bytes prints 6.4
    // MB/s.
    std::printf("%.0f msg/s %.1f MB/s\n", rate, rate * static_cast<double>(size) / 1e6);
    return 0;
}
