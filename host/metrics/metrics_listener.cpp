/*
 * Runs a one-thread Asio server that accepts connections and caps how many are alive at once. For
 * each connection it reads a request head within a size and time bound, answers with the scrape
 * text or with 404, 400, 431 or 500, and closes. State owns the io_context, the acceptor and the
 * accept loop. Each accepted socket becomes a shared Visit, kept alive only by the handlers that
 * capture it; its destructor takes it off the shared open count. start binds and launches the
 * thread; stop halts the io_context, joins the thread and destroys State along with any visits
 * still queued.
 */
#include <utility>  // before Asio: std::exchange under C++20

#include "host/metrics/metrics_listener.h"

#include "host/metrics/collector.h"
#include "host/metrics/scrape_registry.h"

#include <boost/asio.hpp>

#include <atomic>
#include <thread>

namespace raven::metrics {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Counting can throw. The exception is swallowed here so that nothing throws out of a handler into
// io.run().
void refusal(std::string_view reason) {
    try {
        countScrapeRefusal(reason);
    } catch (...) {
        // A figure lost; the listener goes on.
    }
}

// Every answer states its length and closes the connection, so the client knows where the body
// ends without chunking.
std::string answer(int status, std::string_view reason, std::string_view type, const std::string &body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + body;
}

// The answer to one request head (the bytes up to its blank line).
std::string answerFor(std::string_view head) {
    // The request line is the head up to its first CRLF, or the whole head if there is none. For
    // "GET /metrics?x=1 HTTP/1.1": sp1=3, sp2=16, target is "/metrics?x=1" and path is "/metrics".
    std::string_view line = head.substr(0, head.find("\r\n"));
    std::size_t sp1 = line.find(' ');
    // A missing first space carries npos through to sp2, so the single check below covers both
    // missing spaces.
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // The version must start with "HTTP/1."; any other version, or a line with fewer than two
    // spaces, gets a 400.
    if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
        refusal("malformed");
        return answer(400, "Bad Request", "", "");
    }
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // The query string is cut off and plays no part in the match.
    std::string_view path = target.substr(0, target.find('?'));
    if (method != "GET" || path != "/metrics") {
        refusal("not_found");
        return answer(404, "Not Found", "text/plain; charset=utf-8", "Not Found\n");
    }
    try {
        // The text is built before the scrape is counted, so a build that throws counts no scrape
        // and answers 500.
        std::string text = scrapeText();
        countScrape();
        return answer(200, "OK", "text/plain; version=0.0.4; charset=utf-8", text);
    } catch (...) {
        return answer(500, "Internal Server Error", "", "");
    }
}

// One visitor: reads a head within the bounds, answers, closes. Lives on the
// listener's thread only.
class Visit : public std::enable_shared_from_this<Visit> {
public:
    // The acceptor has already added this visit to the open count; the destructor takes it off
    // again however the visit ends.
    Visit(tcp::socket socket, std::atomic<int> &open) : socket_(std::move(socket)), timer_(socket_.get_executor()), open_(open) {}
    ~Visit() { open_.fetch_sub(1, std::memory_order_relaxed); }

    void start() {
        // There is one deadline for the whole visit, not one per read. Closing the socket when it
        // fires makes the pending read or write fail, and that leads to finish().
        timer_.expires_after(std::chrono::seconds(MetricsListener::kRequestSeconds));
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            // finish() cancels the timer, which delivers operation_aborted here, so a visit that
            // ended in time is not counted as a timeout.
            if (ec) return;
            refusal("timeout");
            error_code ignored;
            self->socket_.close(ignored);
        });
        read();
    }

private:
    void read() {
        // Each pending handler holds a shared_ptr to the visit; once none is left, the Visit is
        // destroyed.
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->received(ec, n);
        });
    }

    void received(error_code ec, std::size_t n) {
        if (ec) return finish();
        head_.append(chunk_.data(), n);
        std::size_t end = head_.find("\r\n\r\n");
        // Reading continues only while there is no blank line and the head is still under the
        // limit.
        if (end == std::string::npos && head_.size() < MetricsListener::kMaxRequestBytes) return read();
        // With 1024-byte reads the buffer can pass the limit before this check. A head whose blank
        // line starts at byte 4093 gives end + 4 = 4097 > 4096, so it is refused with 431.
        if (end == std::string::npos || end + 4 > MetricsListener::kMaxRequestBytes) {
            refusal("too_large");
            reply(answer(431, "Request Header Fields Too Large", "", ""));
            return;
        }
        // The head is cut at the blank line; any bytes after it are dropped.
        head_.resize(end);
        reply(answerFor(head_));
    }

    // The answer, then the end of sending; what the client still sends is
    // read and dropped until it closes (or the deadline), so that a close
    // with unread bytes does not reset the answer away.
    void reply(std::string bytes) {
        // The bytes are kept in a member because async_write needs its buffer alive until the
        // write completes.
        out_ = std::move(bytes);
        asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->finish();
            // The send side is shut down after the answer. Its error lands in ec and is not
            // checked; draining goes on either way.
            self->socket_.shutdown(tcp::socket::shutdown_send, ec);
            self->drain();
        });
    }

    void drain() {
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, std::size_t) {
            // Draining ends on the client's close, on any read error, or when the deadline closes
            // the socket.
            if (ec) return self->finish();
            self->drain();
        });
    }

    void finish() {
        error_code ignored;
        // Cancelling the timer lets its handler run and release its hold on the visit.
        timer_.cancel();
        socket_.close(ignored);
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    std::atomic<int> &open_;
    std::array<char, 1024> chunk_{};
    std::string head_;
    std::string out_;
};

}  // namespace

struct MetricsListener::State {
    // Before io: visits still queued when io goes count themselves out here.
    std::atomic<int> open{0};  // visits alive; the listener's thread
    // Concurrency hint 1: only the listener's thread runs this io_context.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer pause{io};
    std::thread thread;
    std::uint16_t port = 0;    // controlling thread

    void accept() {
        acceptor.async_accept([this](error_code ec, tcp::socket socket) {
            // An aborted accept or a closed acceptor means the listener is stopping, so the loop
            // ends without re-arming.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (ec) {
                // Out of descriptors: the backlog stays readable, so a pause, not a spin.
                pause.expires_after(std::chrono::milliseconds(100));
                pause.async_wait([this](error_code waited) {
                    if (!waited) accept();
                });
                return;
            }
            // With kMaxConnections (8) visits alive, the ninth connection is closed unanswered and
            // counted as "busy". The loop still goes on accepting.
            if (open.load(std::memory_order_relaxed) >= kMaxConnections) {
                refusal("busy");
                socket.close(ec);
            } else {
                open.fetch_add(1, std::memory_order_relaxed);
                std::make_shared<Visit>(std::move(socket), open)->start();
            }
            // Accepting is re-armed after every connection, whether it was refused or taken.
            accept();
        });
    }
};

MetricsListener::MetricsListener() = default;
MetricsListener::~MetricsListener() { stop(); }

bool MetricsListener::start(const std::string &bindIp, std::uint16_t port, std::string &error) {
    // If the listener is already running, this returns true without binding to the new address or
    // port.
    if (state_) return true;
    auto state = std::make_unique<State>();
    error_code ec;
    auto address = asio::ip::make_address(bindIp, ec);
    tcp::endpoint endpoint(address, port);
    // Each step runs only if every earlier one succeeded, so the first failure's message is the
    // one reported; an IP that does not parse fails here.
    if (!ec) state->acceptor.open(endpoint.protocol(), ec);
    if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) state->acceptor.bind(endpoint, ec);
    if (!ec) state->acceptor.listen(16, ec);
    // The port is read back from the socket, so a request for port 0 reports the port the system
    // chose.
    if (!ec) state->port = state->acceptor.local_endpoint(ec).port();
    if (ec) {
        error = ec.message();
        return false;
    }
    // The first accept is queued before the thread starts, so io.run() has work and does not
    // return at once.
    state->accept();
    State *s = state.get();
    // The thread keeps a raw pointer to State. This holds because stop() joins the thread before
    // state_ is reset.
    s->thread = std::thread([s] { s->io.run(); });
    state_ = std::move(state);
    return true;
}

void MetricsListener::stop() {
    if (!state_) return;
    // stop() makes run() return even with handlers still pending; the join has to come before
    // State is destroyed.
    state_->io.stop();
    state_->thread.join();
    state_.reset();  // the visits still queued go with the io_context
}

std::uint16_t MetricsListener::port() const { return state_ ? state_->port : 0; }

}  // namespace raven::metrics
