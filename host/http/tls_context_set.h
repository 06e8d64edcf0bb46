// The TLS contexts of an HTTPS server: the default one and those a client
// gets by naming a server (SNI). Set up while the server is stopped; a
// reload puts a whole new set in service while it runs.
//
// Who owns what: the set in service is one immutable Generation held by
// shared_ptr under mutex_ (the only lock; held just to copy or swap the
// pointer). A connection takes the default context through defaultContext()
// and keeps it for its life: that holds the whole generation, so an open
// connection keeps its certificates after a reload, and the server-name
// callback of its SSL reads the named contexts of the generation it
// started with.
#pragma once

#include "host/http/socket_engine.h"

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace raven::engine {

class TlsContextSet {
public:
    // Start-up, while the server is stopped. Setup installs the default
    // context (index 0) and the server-name routine; add appends one
    // (index >= 1) or returns -1.
    bool setup(const TlsContextFiles &files, ServerNameFn serverName);
    int add(const TlsContextFiles &files);
    void clear();
    // Before setup: whether ALPN offers HTTP/2 (default yes).
    void offerHttp2(bool on) { http2_ = on; }

    // Any time (the console thread): loads every context of `files` (the
    // first the default) into a new set with the server-name routine of
    // setup. When all load, new handshakes get the new set; otherwise the set
    // in service stays and the first fault is returned.
    std::optional<TlsLoadFault> reload(const std::vector<TlsContextFiles> &files);

    // The default context of the set in service; null before setup. Any thread.
    std::shared_ptr<boost::asio::ssl::context> defaultContext() const;
    // The end of validity of each context's certificate (Unix time, 0 when
    // it has none), by index. Any thread.
    std::vector<std::int64_t> certificateEnds() const;

private:
    struct Generation {
        std::vector<std::shared_ptr<boost::asio::ssl::context>> contexts;  // [0] the default
        std::vector<std::int64_t> ends;                                    // by index
        std::shared_ptr<void> sni;  // what the default context's server-name callback reads
    };

    std::shared_ptr<const Generation> current() const;

    mutable std::mutex mutex_;
    std::shared_ptr<Generation> current_;  // guarded by mutex_; changed in place only while stopped
    ServerNameFn serverName_;              // set by setup while stopped, then only read
    bool http2_ = true;                    // set while stopped, then only read
};

}  // namespace raven::engine
