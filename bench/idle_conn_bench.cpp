// Resident memory a server spends on each idle keep-alive connection: opens N
// connections, sends one GET on each and reads its answer, keeps them all open,
// and reports (server VmRSS after - before) / N. A short warm-up (connections
// opened, used and closed) comes first so that start-up allocations of the
// server's threads do not count.
// Usage: idle_conn_bench --port P --pid SERVER_PID [--path /api/this/heart] [--connections N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

bool writeAll(int fd, const std::string &bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one answer: the head, then Content-Length bytes of body.
bool readAnswer(int fd) {
    std::string in;
    char buf[4096];
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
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
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool askOnce(Socket &s, const sockaddr_in &address, const std::string &request) {
    if (s.fd() < 0 || ::connect(s.fd(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return false;
    return writeAll(s.fd(), request) && readAnswer(s.fd());
}

}  // namespace

int main(int argc, char **argv) {
    int port = 0, pid = 0, connections = 10000, warmup = 200;
    std::string path = "/api/this/heart";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--port") port = std::atoi(argv[i + 1]);
        else if (a == "--pid") pid = std::atoi(argv[i + 1]);
        else if (a == "--path") path = argv[i + 1];
        else if (a == "--connections") connections = std::atoi(argv[i + 1]);
    }
    if (port <= 0 || pid <= 0 || connections <= 0) {
        std::fprintf(stderr, "usage: idle_conn_bench --port P --pid SERVER_PID [--path P] [--connections N]\n");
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
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    for (int i = 0; i < warmup; ++i) {
        Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!askOnce(s, address, request)) {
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
        if (!askOnce(s, address, request)) {
            std::fprintf(stderr, "idle_conn_bench: connection %d failed\n", i);
            return 1;
        }
        open.push_back(std::move(s));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = residentKib(pid);
    if (before < 0 || after < 0) {
        std::fprintf(stderr, "idle_conn_bench: cannot read the resident memory of %d\n", pid);
        return 1;
    }
    double perConnection = static_cast<double>(after - before) * 1024.0 / connections;
    std::printf("%.0f bytes/connection (VmRSS %ld -> %ld KiB, %d connections)\n", perConnection, before, after,
                connections);
    return 0;
}
