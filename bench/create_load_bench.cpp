// Linkwisp creates through a balancer: --connections clients, each from a
// loopback address of its own (so that source hashing spreads them over the
// hosts), each posting creates of fresh paths one after the other on a kept-
// alive connection for --seconds. Prints "CREATES_PER_SECOND FAILED": creates
// answered with the success page per second, and the answers that were not.
// create_load_bench --port P --code CODE [--seconds S] [--connections C] [--prefix X]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    std::string code;
    int seconds = 10;
    int connections = 64;
    std::string prefix = "b";
};

int connectFrom(int client, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // 127.0.1.1 upwards: clear of 127.0.0.x, where the balancer has its own address.
    local.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<unsigned>(1 + client % 250));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One answer's body (empty when the connection failed or the answer was cut);
// keepAlive false when the peer closes after it.
std::string exchange(int fd, const std::string &request, bool &keepAlive) {
    for (std::size_t sent = 0; sent < request.size();) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return {};
        sent += static_cast<std::size_t>(n);
    }
    std::string in;
    char chunk[16384];
    for (;;) {
        std::size_t headEnd = in.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            std::string head = in.substr(0, headEnd);
            for (char &c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::size_t at = head.find("content-length:");
            std::size_t length = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 15, nullptr, 10);
            if (in.size() >= headEnd + 4 + length) {
                keepAlive = head.find("connection: close") == std::string::npos && head.rfind("http/1.1 ", 0) == 0;
                return in.size() > 12 && in.compare(9, 3, "200") == 0 ? in.substr(headEnd + 4, length) : std::string();
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return {};
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return {};
        in.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--port") o.port = std::atoi(value.c_str());
        else if (key == "--code") o.code = value;
        else if (key == "--seconds") o.seconds = std::atoi(value.c_str());
        else if (key == "--connections") o.connections = std::atoi(value.c_str());
        else if (key == "--prefix") o.prefix = value;
    }
    if (o.port <= 0 || o.code.empty() || o.seconds <= 0 || o.connections <= 0) {
        std::fprintf(stderr, "usage: create_load_bench --port P --code CODE [--seconds S] [--connections C] "
                             "[--prefix X]\n");
        return 2;
    }
    std::atomic<long> created{0}, failed{0};
    const auto end = Clock::now() + std::chrono::seconds(o.seconds);
    std::vector<std::thread> clients;
    for (int c = 0; c < o.connections; ++c)
        clients.emplace_back([&, c] {
            int fd = -1;
            for (long i = 0; Clock::now() < end; ++i) {
                if (fd < 0 && (fd = connectFrom(c, o.port)) < 0) {
                    ++failed;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                const std::string setKey = "k" + std::to_string(c) + "x" + std::to_string(i) + "y";
                const std::string body = "param_url=%2F" + o.prefix + std::to_string(c) + "-" + std::to_string(i) +
                                         "&param_password=" + setKey + "&param_type=creat&param_authKey=" + o.code;
                const std::string request = "POST /linkwisp/creat HTTP/1.1\r\nHost: bench\r\nContent-Type: "
                                            "application/x-www-form-urlencoded\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body;
                bool keepAlive = false;
                std::string page = exchange(fd, request, keepAlive);
                // Only a create finished within the run counts.
                if (Clock::now() < end) (page.find(setKey) != std::string::npos ? created : failed)++;
                if (!keepAlive) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) ::close(fd);
        });
    for (auto &t : clients) t.join();
    std::printf("%.1f %ld\n", static_cast<double>(created) / o.seconds, failed.load());
    return 0;
}
