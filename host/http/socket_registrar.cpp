#include "host/http/socket_registrar.h"

#include <unistd.h>

namespace raven::engine {

AcceptedFd::~AcceptedFd() {
    if (fd_ >= 0) ::close(fd_);
}

SocketRegistrar::SocketRegistrar() : thread_([this] { io_.run(); }) {}

SocketRegistrar::~SocketRegistrar() {
    work_.reset();  // run() returns once the queue is empty
    thread_.join();
}

void SocketRegistrar::make(std::shared_ptr<asio::io_context> io, std::vector<AcceptedFd> fds, Done done) {
    asio::post(io_, [io = std::move(io), fds = std::move(fds), done = std::move(done)]() mutable {
        auto made = std::make_shared<std::vector<AcceptedSocket>>();
        made->reserve(fds.size());
        for (AcceptedFd &fd : fds) {
            tcp::socket socket(*io);
            error_code ec;
            socket.assign(fd.peer().protocol(), fd.native(), ec);
            if (ec) continue;  // fd still owns the descriptor and closes it
            fd.release();
            made->push_back(AcceptedSocket{std::move(socket), fd.peer()});
        }
        if (made->empty()) return;
        asio::post(*io, [made, done = std::move(done)] { done(*made); });
    });
}

}  // namespace raven::engine
