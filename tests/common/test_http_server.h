// A tiny HTTP/1.1 server on 127.0.0.1 for tests: one thread, one request per
// connection, answers built by a handler that sees the raw request. A handler
// that returns nullopt keeps the connection open and never answers (a silent
// peer) until the server is destroyed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace raven::test {

struct ReceivedRequest {
    std::string head;  // request line and header lines, CRLF-separated, without the blank line
    std::string body;

    // Header lines in order, request line excluded.
    std::vector<std::string> headerLines() const {
        std::vector<std::string> lines;
        std::size_t pos = head.find("\r\n");
        while (pos != std::string::npos) {
            pos += 2;
            std::size_t end = head.find("\r\n", pos);
            lines.push_back(head.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
            pos = end;
        }
        return lines;
    }
    std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
    // Values of every header line with exactly this name (letter case ignored).
    std::vector<std::string> values(const std::string &name) const {
        std::vector<std::string> found;
        for (const std::string &line : headerLines()) {
            if (line.size() > name.size() && line[name.size()] == ':' &&
                strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
                std::size_t v = line.find_first_not_of(' ', name.size() + 1);
                found.push_back(v == std::string::npos ? std::string() : line.substr(v));
            }
        }
        return found;
    }
};

// A complete response with Content-Length and Connection: close.
inline std::string httpResponse(const std::string &statusLine, const std::string &headerLines,
                                const std::string &body) {
    return "HTTP/1.1 " + statusLine + "\r\n" + headerLines + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

class TestHttpServer {
public:
    using Handler = std::function<std::optional<std::string>(const ReceivedRequest &)>;

    explicit TestHttpServer(Handler handler) : handler_(std::move(handler)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(listenFd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
        thread_ = std::thread([this] { run(); });
    }
    ~TestHttpServer() {
        char byte = 1;
        if (::write(wake_[1], &byte, 1) < 0) {
        }
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listenFd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    TestHttpServer(const TestHttpServer &) = delete;
    TestHttpServer &operator=(const TestHttpServer &) = delete;

    int port() const { return port_; }
    std::string url(const std::string &path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<ReceivedRequest> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void run() {
        for (;;) {
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd);
        }
    }

    // Reads with a generous limit so that a client that never sends cannot block the server.
    bool readMore(int fd, std::string &buffer) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    void serve(int fd) {
        std::string buffer;
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!readMore(fd, buffer)) return closeFd(fd);
        ReceivedRequest request;
        request.head = buffer.substr(0, end);
        std::size_t length = 0;
        std::vector<std::string> lengths = request.values("Content-Length");
        if (!lengths.empty()) length = std::stoul(lengths.front());
        request.body = buffer.substr(end + 4);
        while (request.body.size() < length)
            if (!readMore(fd, request.body)) break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        std::optional<std::string> answer = handler_(request);
        if (!answer) {
            held_.push_back(fd);
            return;
        }
        std::size_t sent = 0;
        while (sent < answer->size()) {
            ssize_t n = ::send(fd, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        closeFd(fd);
    }
    static void closeFd(int fd) { ::close(fd); }

    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::vector<int> held_;  // server thread only, then the destructor after join
    mutable std::mutex mutex_;  // guards requests_ (server thread writes, test thread reads)
    std::vector<ReceivedRequest> requests_;
    std::thread thread_;
};

}  // namespace raven::test
