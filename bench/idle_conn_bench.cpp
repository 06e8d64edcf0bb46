// Resident memory a server spends on each idle keep-alive connection: opens N
// connections, sends one GET on each and reads its answer, keeps them all open,
// and reports (server VmRSS after - before) / N; then closes them all and
// reports what the server still holds of it (VmRSS after the close - before) / N.
// A short warm-up (connections opened, used and closed) comes first so that
// start-up allocations of the server's threads do not count. With --tls each
// connection makes a full handshake first (the client keeps no TLS state while
// it is idle, only the socket). With --h2 (TLS implied) ALPN offers only h2 and
// the one request is an HTTP/2 stream.
// Usage: idle_conn_bench --port P --pid SERVER_PID [--tls | --h2] [--path /api/this/heart] [--connections N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket &operator=(Socket &&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

long residentKib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// One request's transport: the socket, or a TLS session on it.
class Link {
public:
    Link(int fd, SSL *ssl) : fd_(fd), ssl_(ssl) {}
    long send(const char *data, std::size_t size) {
        if (ssl_) return SSL_write(ssl_, data, static_cast<int>(size));
        return ::send(fd_, data, size, MSG_NOSIGNAL);
    }
    long receive(char *data, std::size_t size) {
        if (ssl_) return SSL_read(ssl_, data, static_cast<int>(size));
        return ::recv(fd_, data, size, 0);
    }

private:
    int fd_;
    SSL *ssl_;
};

bool writeAll(Link &link, const std::string &bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        long n = link.send(bytes.data() + off, bytes.size() - off);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one answer: the head, then Content-Length bytes of body.
bool readAnswer(Link &link) {
    std::string in;
    char buf[4096];
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
        long n = link.receive(buf, sizeof buf);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
        headEnd = in.find("\r\n\r\n");
    }
    if (in.compare(0, 12, "HTTP/1.1 200") != 0) return false;
    std::size_t length = 0;
    for (const char *name : {"Content-Length:", "content-length:"}) {
        auto at = in.find(name);
        if (at != std::string::npos && at < headEnd) length = std::strtoul(in.c_str() + at + 15, nullptr, 10);
    }
    while (in.size() < headEnd + 4 + length) {
        long n = link.receive(buf, sizeof buf);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Reads HTTP/2 frames until stream 1 ends (HEADERS or DATA with END_STREAM).
bool readH2Answer(Link &link) {
    std::string in;
    char buf[4096];
    for (std::size_t at = 0;;) {
        while (in.size() < at + 9) {
            long n = link.receive(buf, sizeof buf);
            if (n <= 0) return false;
            in.append(buf, static_cast<std::size_t>(n));
        }
        auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[at + i]); };
        std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
        std::uint32_t stream = ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
        bool ends = (byte(3) == 0 || byte(3) == 1) && (byte(4) & 1);
        if (byte(3) == 3 || byte(3) == 7) return false;  // RST_STREAM or GOAWAY
        if (stream == 1 && ends) return true;
        at += 9 + length;
    }
}

// The client preface, empty SETTINGS and one GET of path on stream 1:
// :method GET, :scheme https (static table), :path and :authority as literals.
std::string h2Request(const std::string &path) {
    auto frame = [](std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string &payload) {
        std::string f{static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                      static_cast<char>(payload.size()), static_cast<char>(type), static_cast<char>(flags)};
        for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(stream >> shift));
        return f + payload;
    };
    std::string block = "\x82\x87";
    block += '\x04';
    block += static_cast<char>(path.size());  // paths under 127 bytes
    block += path;
    block += std::string("\x01\x09", 2) + "127.0.0.1";
    return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, "") + frame(1, 5, 1, block);
}

struct SslFree {
    void operator()(SSL *s) const { SSL_free(s); }
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};

// Connects, makes the handshake when tls is given, asks once and reads the
// answer. The TLS session is freed afterwards without a close_notify: the
// server sees an idle connection, the client holds only the socket.
bool askOnce(Socket &s, const sockaddr_in &address, const std::string &request, SSL_CTX *tls, bool h2) {
    if (s.fd() < 0 || ::connect(s.fd(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return false;
    std::unique_ptr<SSL, SslFree> ssl;
    if (tls) {
        ssl.reset(SSL_new(tls));
        if (!ssl || SSL_set_fd(ssl.get(), s.fd()) != 1 || SSL_connect(ssl.get()) != 1) {
            ERR_clear_error();
            return false;
        }
    }
    Link link(s.fd(), ssl.get());
    bool ok = writeAll(link, request) && (h2 ? readH2Answer(link) : readAnswer(link));
    ERR_clear_error();
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    int port = 0, pid = 0, connections = 10000, warmup = 200;
    bool useTls = false, h2 = false;
    std::string path = "/api/this/heart";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--tls" || a == "--h2") {
            useTls = true;
            h2 = h2 || a == "--h2";
            continue;
        }
        if (i + 1 >= argc) break;
        if (a == "--port") port = std::atoi(argv[++i]);
        else if (a == "--pid") pid = std::atoi(argv[++i]);
        else if (a == "--path") path = argv[++i];
        else if (a == "--connections") connections = std::atoi(argv[++i]);
    }
    if (port <= 0 || pid <= 0 || connections <= 0) {
        std::fprintf(stderr,
                     "usage: idle_conn_bench --port P --pid SERVER_PID [--tls | --h2] [--path P] [--connections N]\n");
        return 2;
    }
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    rlim_t want = static_cast<rlim_t>(connections) + 256;
    if (lim.rlim_cur < want) {
        lim.rlim_cur = want;
        if (lim.rlim_max < want) lim.rlim_max = want;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
            std::perror("idle_conn_bench: setrlimit");
            return 1;
        }
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    const std::string request = h2 ? h2Request(path) : "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::unique_ptr<SSL_CTX, SslFree> tls;
    if (useTls) {
        tls.reset(SSL_CTX_new(TLS_client_method()));
        if (!tls) {
            std::fprintf(stderr, "idle_conn_bench: no TLS context\n");
            return 1;
        }
        SSL_CTX_set_verify(tls.get(), SSL_VERIFY_NONE, nullptr);
        static const unsigned char kH2[] = "\x02h2";
        if (h2) SSL_CTX_set_alpn_protos(tls.get(), kH2, sizeof kH2 - 1);
    }

    for (int i = 0; i < warmup; ++i) {
        Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!askOnce(s, address, request, tls.get(), h2)) {
            std::fprintf(stderr, "idle_conn_bench: warm-up request %d failed\n", i);
            return 1;
        }
    }
    // Let the server finish closing the warm-up connections before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long before = residentKib(pid);

    std::vector<Socket> open;
    open.reserve(static_cast<std::size_t>(connections));
    for (int i = 0; i < connections; ++i) {
        Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!askOnce(s, address, request, tls.get(), h2)) {
            std::fprintf(stderr, "idle_conn_bench: connection %d failed\n", i);
            return 1;
        }
        open.push_back(std::move(s));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = residentKib(pid);
    open.clear();
    // The server closes each connection when it reads the end of its stream.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long closed = residentKib(pid);
    if (before < 0 || after < 0 || closed < 0) {
        std::fprintf(stderr, "idle_conn_bench: cannot read the resident memory of %d\n", pid);
        return 1;
    }
    double perConnection = static_cast<double>(after - before) * 1024.0 / connections;
    double kept = static_cast<double>(closed - before) * 1024.0 / connections;
    std::printf("%.0f bytes/connection (VmRSS %ld -> %ld KiB, %d connections); %.0f bytes/connection kept after "
                "the close (VmRSS %ld KiB)\n",
                perConnection, before, after, connections, kept, closed);
    return 0;
}
