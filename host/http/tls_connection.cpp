// TLS connections on OpenSSL directly. The SSL object takes its ciphertext
// from the bytes just read and puts what it writes into the connection's
// outgoing buffer, both through a BIO of the connection's own: nothing sits
// between the socket and OpenSSL, so an idle connection holds no record
// buffer at all (OpenSSL gives its own back while idle).
#include "host/http/connection.h"
#include "host/http/slab_pool.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

namespace raven::engine {
namespace {

constexpr std::size_t kPlainChunk = 16384;  // one record's plaintext

// Only the read handler running on the thread touches it, and it is done
// with it before it returns.
char *threadPlainBuffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[kPlainChunk]);
    return buffer.get();
}

error_code sslError(unsigned long code) {
    return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

struct SslFree {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};

class TlsConnection final : public Connection {
public:
    TlsConnection(Server &server, std::shared_ptr<asio::io_context> io, std::shared_ptr<ReadyLoop> loop, ConnId id,
                  SocketFd socket, std::string remoteIp, std::shared_ptr<ssl::context> context)
        : Connection(server, std::move(io), std::move(loop), id, std::move(socket), std::move(remoteIp)),
          context_(std::move(context)), ssl_(SSL_new(context_->native_handle())) {
        if (!ssl_) return;
        BIO *bio = BIO_new(bioMethod());
        if (!bio) {
            ssl_.reset();
            return;
        }
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl_.get(), bio, bio);
        // A record without application data (a key update) must not end a
        // read while bytes wait in in_: they would be dropped with it.
        SSL_set_mode(ssl_.get(), SSL_MODE_AUTO_RETRY);
        SSL_set_accept_state(ssl_.get());
    }

protected:
    void handshake(std::function<void(error_code)> done) override {
        if (!ssl_) {
            done(make_error_code(boost::system::errc::not_enough_memory));
            return;
        }
        handshakeDone_ = std::move(done);
        readMore();
    }

    // The buffers stay valid until done; they are encrypted a little ahead
    // of the socket, so a large answer is never held twice.
    void writeAll(std::vector<asio::const_buffer> buffers, IoHandler done) override {
        out_ = std::move(buffers);
        outIndex_ = 0;
        outOffset_ = 0;
        writePlain_ = 0;
        writeDone_ = std::move(done);
        pump();
    }

    bool directWrites() const override { return false; }

    bool negotiatedH2() const override {
        const unsigned char *name = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(ssl_.get(), &name, &length);
        return length == 2 && name[0] == 'h' && name[1] == '2';
    }

    void dropHandlers() override {
        handshakeDone_ = nullptr;
        writeDone_ = nullptr;
    }

private:
    // Ciphertext in: the handshake goes on, or records become plaintext for
    // the requests. False when the connection has ended. The reader starts
    // no read meanwhile (connection_reader.cpp), though the handshake's end
    // asks for one: what OpenSSL had not yet taken would be overwritten.
    bool takeIn(char *data, std::size_t n) override {
        in_ = std::string_view(data, n);
        bool going = handshakeDone_ ? shake() : true;
        if (going && !handshakeDone_) going = decrypt();
        in_ = {};
        pump();
        return going;
    }

    bool shake() {
        int rc = SSL_do_handshake(ssl_.get());
        if (rc == 1) {
            auto done = std::move(handshakeDone_);
            handshakeDone_ = nullptr;
            pump();
            done(error_code());  // reads on: the bytes that came with the last flight follow here
            return true;
        }
        int why = SSL_get_error(ssl_.get(), rc);
        if (why == SSL_ERROR_WANT_READ) return true;
        error_code ec = why == SSL_ERROR_SSL ? sslError(ERR_peek_last_error()) : asio::error::eof;
        ERR_clear_error();
        pump();  // the alert, if any
        auto done = std::move(handshakeDone_);
        handshakeDone_ = nullptr;
        done(ec);
        return false;
    }

    bool decrypt() {
        char *plain = threadPlainBuffer();
        for (;;) {
            int rc = SSL_read(ssl_.get(), plain, static_cast<int>(kPlainChunk));
            if (rc > 0) {
                received(plain, static_cast<std::size_t>(rc));
                continue;
            }
            int why = SSL_get_error(ssl_.get(), rc);
            if (why == SSL_ERROR_WANT_READ) return true;
            error_code ec = why == SSL_ERROR_ZERO_RETURN ? asio::error::eof
                            : why == SSL_ERROR_SSL       ? sslError(ERR_peek_last_error())
                                                         : ssl::error::stream_truncated;
            ERR_clear_error();
            readFailed(ec);
            return false;
        }
    }

    // The socket's end: before the handshake it fails it, after it a close
    // without close_notify is the peer's truncation.
    void readEnded(error_code ec) override {
        if (handshakeDone_) {
            auto done = std::move(handshakeDone_);
            handshakeDone_ = nullptr;
            done(ec);
            return;
        }
        readFailed(ec == asio::error::eof ? error_code(ssl::error::stream_truncated) : ec);
    }

    // Encrypts the connection's write while little ciphertext waits, and
    // hands what OpenSSL wrote (records, alerts, tickets) to the socket one
    // write at a time; what comes meanwhile waits in next_.
    void pump() {
        constexpr std::size_t kAhead = 256 * 1024, kPiece = 64 * 1024;
        while (writeDone_ && next_.size() < kAhead && outIndex_ < out_.size()) {
            const asio::const_buffer &b = out_[outIndex_];
            std::size_t n = std::min(b.size() - outOffset_, kPiece);
            // The BIO takes all there is, so a write never stops half way.
            if (n > 0 && SSL_write(ssl_.get(), static_cast<const char *>(b.data()) + outOffset_, static_cast<int>(n)) <= 0) {
                error_code ec = sslError(ERR_peek_last_error());
                ERR_clear_error();
                completeWrite(ec);
                return;
            }
            outOffset_ += n;
            writePlain_ += n;
            if (outOffset_ == b.size()) {
                ++outIndex_;
                outOffset_ = 0;
            }
        }
        if (wiring_) return;
        if (next_.empty()) {
            if (writeDone_ && outIndex_ == out_.size()) completeWrite(error_code());
            return;
        }
        wire_.swap(next_);
        wiring_ = true;
        writeWire({asio::buffer(wire_)}, [self = shared_from_this(), this](error_code ec, std::size_t) {
            wiring_ = false;
            std::string().swap(wire_);
            if (ec)
                completeWrite(ec);  // without a write in hand the read side sees the end
            else
                pump();
        });
    }

    // Always from a fresh handler: the connection may start its next write in it.
    void completeWrite(error_code ec) {
        if (!writeDone_) return;
        IoHandler done = std::move(writeDone_);
        writeDone_ = nullptr;
        std::size_t plain = ec ? 0 : writePlain_;
        out_.clear();
        asio::post(io(), [self = shared_from_this(), done = std::move(done), ec, plain] { done(ec, plain); });
    }

    static BIO_METHOD *bioMethod() {
        static BIO_METHOD *method = [] {
            BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "raven connection");
            BIO_meth_set_read(m, [](BIO *bio, char *out, int size) {
                auto *self = static_cast<TlsConnection *>(BIO_get_data(bio));
                BIO_clear_retry_flags(bio);
                if (self->in_.empty()) {
                    BIO_set_retry_read(bio);
                    return -1;
                }
                std::size_t n = std::min(self->in_.size(), static_cast<std::size_t>(size));
                std::memcpy(out, self->in_.data(), n);
                self->in_.remove_prefix(n);
                return static_cast<int>(n);
            });
            BIO_meth_set_write(m, [](BIO *bio, const char *data, int size) {
                static_cast<TlsConnection *>(BIO_get_data(bio))->next_.append(data, static_cast<std::size_t>(size));
                return size;
            });
            BIO_meth_set_ctrl(m, [](BIO *, int cmd, long, void *) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
            return m;
        }();
        return method;
    }

    // The certificates it started with, and those a client may name (a
    // reload does not change them); outlives ssl_.
    const std::shared_ptr<ssl::context> context_;
    // All on the worker.
    std::unique_ptr<SSL, SslFree> ssl_;
    std::function<void(error_code)> handshakeDone_;  // set until the handshake ends
    std::string_view in_;                            // ciphertext OpenSSL may take now
    std::string next_;                               // ciphertext written, not yet on its way
    std::string wire_;                               // ciphertext on its way
    bool wiring_ = false;
    IoHandler writeDone_;                  // the connection's write, done once its ciphertext is out
    std::vector<asio::const_buffer> out_;  // its plaintext
    std::size_t outIndex_ = 0, outOffset_ = 0;
    std::size_t writePlain_ = 0;  // plaintext of it encrypted so far
};

}  // namespace

std::shared_ptr<Connection> makeTlsConnection(Server &server, std::shared_ptr<asio::io_context> io,
                                              std::shared_ptr<ReadyLoop> loop, ConnId id, SocketFd socket,
                                              std::string remoteIp, std::shared_ptr<ssl::context> context) {
    // In a slot of a pool of its own: see slab_pool.h.
    return std::allocate_shared<TlsConnection>(SlabAllocator<TlsConnection, TlsConnection>(), server,
                                               std::move(io), std::move(loop), id, std::move(socket),
                                               std::move(remoteIp), std::move(context));
}

}  // namespace raven::engine
