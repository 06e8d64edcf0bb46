// A socket descriptor, closed with its owner unless closed before.
#pragma once

#include <unistd.h>

#include <utility>

namespace raven::engine {

class SocketFd {
public:
    SocketFd() = default;
    explicit SocketFd(int fd) : fd_(fd) {}
    SocketFd(SocketFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SocketFd &operator=(SocketFd &&) = delete;
    SocketFd(const SocketFd &) = delete;
    ~SocketFd() { close(); }

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

}  // namespace raven::engine
