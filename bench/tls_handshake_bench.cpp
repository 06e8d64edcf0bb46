// TLS full-handshake load: each thread connects, completes a handshake with a
// fresh session (no tickets, no session cache: never a resumption), closes,
// and does it again until the time is up. Prints the handshakes per second.
// Usage: tls_handshake_bench --port P [--host 127.0.0.1] [--threads N] [--seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    int threads = 2;
    int seconds = 10;
};

struct SslDeleter {
    void operator()(SSL *s) const { SSL_free(s); }
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// One handshake on a new connection; false on any failure.
bool handshakeOnce(SSL_CTX *ctx, const sockaddr_in &address) {
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd() < 0) return false;
    int one = 1;
    ::setsockopt(sock.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(sock.fd(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) return false;
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), sock.fd()) != 1) return false;
    bool ok = SSL_connect(ssl.get()) == 1;
    if (ok) SSL_shutdown(ssl.get());  // close_notify, without waiting for the peer's
    ERR_clear_error();
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--host") o.host = argv[i + 1];
        else if (a == "--port") o.port = std::atoi(argv[i + 1]);
        else if (a == "--threads") o.threads = std::atoi(argv[i + 1]);
        else if (a == "--seconds") o.seconds = std::atoi(argv[i + 1]);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(o.port));
    if (o.port <= 0 || o.threads <= 0 || o.seconds <= 0 || ::inet_pton(AF_INET, o.host.c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "usage: tls_handshake_bench --port P [--host IPV4] [--threads N] [--seconds S]\n");
        return 2;
    }

    std::unique_ptr<SSL_CTX, SslDeleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return 1;
    // The bench certificates are self-signed: no verification. No session
    // reuse of any kind, so every handshake is a full one.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);

    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> done{0}, failed{0};
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < o.threads; ++t) {
        threads.emplace_back([&] {
            std::uint64_t mine = 0, bad = 0;
            while (running.load(std::memory_order_relaxed)) {
                if (handshakeOnce(ctx.get(), address)) ++mine;
                else ++bad;
            }
            done += mine;
            failed += bad;
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    running = false;
    for (auto &t : threads) t.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed > 0) std::fprintf(stderr, "tls_handshake_bench: %llu handshakes failed\n",
                                 static_cast<unsigned long long>(failed.load()));
    if (done == 0) return 1;
    std::printf("%.0f handshakes/s\n", static_cast<double>(done.load()) / elapsed);
    return 0;
}
