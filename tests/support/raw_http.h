// Plain sockets for load and fault tests: thousands of them at once, bytes
// dribbled one at a time, connections reset (RST) instead of closed. An answer
// is read as far as its head and Content-Length say, never further.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace raven::test {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket &operator=(Socket &&o) noexcept {
        if (this != &o) {
            close();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Socket() { close(); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset: SO_LINGER with a zero time makes close send RST.
    void reset() {
        if (fd_ < 0) return;
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }

private:
    int fd_ = -1;
};

// A blocking connection to 127.0.0.1:port; receiveBuffer > 0 sets SO_RCVBUF
// before the connection (so the window stays that small); localIp, when
// given, is the loopback address it comes from. Invalid on failure.
inline Socket connectLoopback(std::uint16_t port, int receiveBuffer = 0, const char *localIp = nullptr) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return s;
    if (localIp) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, localIp, &local.sin_addr) != 1 ||
            ::bind(s.fd(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            s.close();
            return s;
        }
    }
    if (receiveBuffer > 0) ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a dribbled byte goes out alone
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) s.close();
    return s;
}

inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Answer {
    int status = 0;
    std::string body;
};

// Takes one complete answer from the front of `in`; nullopt while it is not
// all there. A head without Content-Length has an empty body.
inline std::optional<Answer> takeAnswer(std::string &in) {
    std::size_t headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string::npos || in.size() < 12) return std::nullopt;
    std::string head = in.substr(0, headEnd + 2);
    for (char &c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    if (in.size() < headEnd + 4 + length) return std::nullopt;
    Answer a;
    a.status = std::atoi(in.c_str() + 9);
    a.body = in.substr(headEnd + 4, length);
    in.erase(0, headEnd + 4 + length);
    return a;
}

enum class ReadStep { Read, Closed, TimedOut };

// One read appended to `buffer`, waiting until `deadline`: Closed on the
// peer's close or reset.
inline ReadStep readSome(int fd, std::string &buffer, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ReadStep::TimedOut;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ReadStep::Closed;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return ReadStep::Read;
    }
}

// Reads until one answer is complete (nullopt on close, error or time-out).
// `buffer` keeps what came after it.
inline std::optional<Answer> readAnswer(int fd, std::string &buffer,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto a = takeAnswer(buffer)) return a;
        if (readSome(fd, buffer, deadline) != ReadStep::Read) return std::nullopt;
    }
}

// Everything the peer sends until it closes; nullopt when it does not close
// within `timeout`.
inline std::optional<std::string> readUntilClosed(int fd, std::chrono::milliseconds timeout) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        ReadStep step = readSome(fd, all, deadline);
        if (step == ReadStep::Closed) return all;
        if (step == ReadStep::TimedOut) return std::nullopt;
    }
}

inline std::string getRequest(const std::string &path) {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}
inline std::string postRequest(const std::string &path, const std::string &body) {
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

}  // namespace raven::test
