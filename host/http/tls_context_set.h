// The TLS contexts of an HTTPS server: the default one and those a client
// gets by naming a server (SNI). Built while the server is stopped, read by
// handshakes on engine threads while it runs.
#pragma once

#include "host/http/socket_engine.h"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <vector>

namespace raven::engine {

class TlsContextSet {
public:
    // Setup installs the default context (index 0) and the server-name
    // routine; add appends one (index >= 1) or returns -1.
    bool setup(int verifyMode, const std::string &certFile, const std::string &keyFile,
               const std::string &keyPassword, const std::string &caFile, ServerNameFn serverName);
    int add(int verifyMode, const std::string &certFile, const std::string &keyFile, const std::string &keyPassword,
            const std::string &caFile);
    void clear();
    boost::asio::ssl::context *defaultContext() { return contexts_.empty() ? nullptr : contexts_.front().get(); }

private:
    int onServerName(SSL *ssl);
    static int serverNameCallback(SSL *ssl, int *, void *arg) {
        return static_cast<TlsContextSet *>(arg)->onServerName(ssl);
    }

    std::vector<std::unique_ptr<boost::asio::ssl::context>> contexts_;
    ServerNameFn serverName_;
};

}  // namespace raven::engine
