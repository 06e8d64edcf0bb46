// A TCP socket whose reads tell Asio's reactor when they drained it.
//
// Asio (Boost 1.74) starts every read with a recv at once, unless the last
// read on the descriptor came back empty, and only end of stream comes back
// empty. On a keep-alive connection the read started after a request almost
// always finds nothing: the client waits for the answer. A read that came
// back short has drained the socket just as surely, so this one says so, and
// the next read waits for epoll's next edge without that recv. An edge that
// comes in between is remembered by the reactor, which then reads at once.
//
// It reaches into Asio's reactor (its operation type and the socket's
// registration), so it is pinned to the Asio it was written against.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/version.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

static_assert(BOOST_VERSION / 100 == 1074, "short reads reach into Asio's reactor: check them against this Boost");

namespace raven::engine {

class ShortReadSocket : public boost::asio::ip::tcp::socket {
public:
    explicit ShortReadSocket(boost::asio::ip::tcp::socket &&socket)
        : boost::asio::ip::tcp::socket(std::move(socket)),
          reactor_(boost::asio::use_service<boost::asio::detail::reactor>(get_executor().context())) {}

    // Like async_read_some into one buffer; `handler(ec, n)` runs on the
    // socket's io_context. The buffer must stay valid until then, and so
    // must the socket: the pending read lives inside it (one at a time; the
    // handler may hold what owns the socket).
    template <typename Handler>
    void asyncReadSome(char *data, std::size_t size, Handler &&handler) {
        using ReadOp = Op<std::decay_t<Handler>>;
        static_assert(sizeof(ReadOp) <= sizeof(opSpace_) && alignof(ReadOp) <= alignof(std::max_align_t));
        auto *op = new (opSpace_) ReadOp(native_handle(), data, size, std::forward<Handler>(handler));
        reactor_.start_op(boost::asio::detail::reactor::read_op, native_handle(),
                          impl_.get_implementation().reactor_data_, op, false, true);
    }

private:
    template <typename Handler>
    class Op : public boost::asio::detail::reactor_op {
    public:
        Op(int fd, char *data, std::size_t size, Handler &&handler)
            : reactor_op(boost::system::error_code(), &Op::perform, &Op::complete),
              fd_(fd), data_(data), size_(size), handler_(std::move(handler)) {}

    private:
        static status perform(reactor_op *base) {
            auto *self = static_cast<Op *>(base);
            for (;;) {
                ssize_t n = ::recv(self->fd_, self->data_, self->size_, 0);
                if (n > 0) {
                    self->bytes_transferred_ = static_cast<std::size_t>(n);
                    return static_cast<std::size_t>(n) < self->size_ ? done_and_exhausted : done;
                }
                if (n == 0) {
                    self->ec_ = boost::asio::error::eof;
                    return done_and_exhausted;
                }
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
                self->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
                return done;
            }
        }

        // owner is null when the io_context is destroyed with the read pending.
        // The handler leaves the operation before it ends: it may own the
        // socket the operation lives in.
        static void complete(void *owner, boost::asio::detail::operation *base, const boost::system::error_code &,
                             std::size_t) {
            auto *self = static_cast<Op *>(base);
            Handler handler = std::move(self->handler_);
            boost::system::error_code ec = self->ec_;
            std::size_t n = self->bytes_transferred_;
            self->~Op();
            if (owner) handler(ec, n);
        }

        int fd_;
        char *data_;
        std::size_t size_;
        Handler handler_;
    };

    boost::asio::detail::reactor &reactor_;
    alignas(std::max_align_t) unsigned char opSpace_[128];  // the pending read
};

}  // namespace raven::engine
