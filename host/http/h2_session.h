// One HTTP/2 connection's protocol, on libnghttp2: bytes in, requests out
// whole (head and body), answers in, frames out. It owns no socket and no
// thread: its connection feeds it what it read and sends what it makes, so
// tests drive it with a client session in memory.
//
// What a client may make it hold is bounded: streams at once (refused past
// the bound, and past it for requests still in work, so resets do not pile
// up work), a head's decoded size (431; far past it, a compression bomb,
// the connection ends), a body (413), the bodies of a connection together
// (the client's window stays shut until they shrink), and the cheap frames
// of h2_flood_guard.h. Bodies are bounded by pausing: while the bodies of a
// connection's requests pass their bound the connection reads nothing more,
// and the client's window and socket fill.
//
// Threads: the connection's worker, all of it.
#pragma once

#include "host/http/engine_connection.h"
#include "host/http/h2_flood_guard.h"
#include "host/http/h2_memory.h"
#include "host/http/socket_engine.h"

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

namespace raven::engine {

struct H2Limits {
    std::uint64_t maxBodyBytes = 67108864;  // a stream's body
    std::uint32_t maxHeaderBytes = 65536;   // a head, decoded, as HTTP/2 counts it
    std::uint32_t maxStreams = 128;         // open at once, and in work at once
    // The bodies of a connection's unfinished and in-work requests together;
    // past it the session takes no more input (wantsInput).
    std::uint64_t maxBufferedBody = 67108864;
    // Answer bodies held for streams (the client's window decides when they
    // go); past it new streams are refused until they drain. Input is not
    // stopped for them: the client's window updates must still come in.
    std::uint64_t maxHeldAnswers = 8u << 20;
};

// The answer for a stream: status, fields (lower-case names), and a body
// from memory (bytes from bodyAt on) or from a file.
struct H2Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string bytes;
    std::size_t bodyAt = 0;
    std::unique_ptr<FileSlice> file;
};

class H2Session {
public:
    using Clock = std::chrono::steady_clock;

    // What the session hands on; called after the input that brought it is
    // taken, never from inside the library.
    class Events {
    public:
        // A whole request. It stays in work (counted against the stream
        // bound) until endWork is called for it, whatever becomes of the stream.
        virtual void onH2Request(std::int32_t stream, RequestHead head, std::string body) = 0;
        // A request the session answered itself: 400, 413 or 431.
        virtual void onH2Refused(int status) = 0;

    protected:
        ~Events() = default;
    };

    H2Session(Events &events, const H2Limits &limits, Clock::time_point now);
    ~H2Session();
    H2Session(const H2Session &) = delete;
    H2Session &operator=(const H2Session &) = delete;

    // False when the library could not start (no memory).
    bool ok() const { return session_ != nullptr; }

    // Bytes from the client. False: the connection must end once the output
    // (a GOAWAY saying why) is sent.
    bool feed(const char *data, std::size_t n, Clock::time_point now);
    // Appends frames to `out` until it holds `most` bytes or nothing waits.
    void takeOutput(std::string &out, std::size_t most);
    bool wantsWrite() const;
    // False while the bodies held pass their bound: the connection stops
    // reading until endWork frees some.
    bool wantsInput() const { return bufferedBody_ <= limits_.maxBufferedBody; }
    // Neither side will send more: close once the output is sent.
    bool over() const;

    // The answer for a stream in work; false when the stream is gone (reset,
    // or the session over): the answer is dropped.
    bool answer(std::int32_t stream, H2Answer answer);
    // A request given up without an answer: its stream is reset.
    void cancel(std::int32_t stream);
    // A request in work is over (answered or not): its stream and its body
    // no longer count.
    void endWork(std::uint64_t bodyBytes);

    // The server drains: GOAWAY with the last stream taken; the session is
    // over once the streams taken are done.
    void drain();
    bool draining() const { return draining_; }

    std::size_t inWork() const { return inWork_; }
    std::size_t openStreams() const { return streams_.size(); }
    // Answer data is left to go (it may wait for the client's window).
    bool sending() const { return sending_ > 0; }
    // When answer data last went out, or an answer came to be sent.
    Clock::time_point progressAt() const { return progressAt_; }
    // The oldest request still being received, if any: when it began.
    bool receiving(Clock::time_point &since, bool &headDone) const;
    // Why the session ended, for the log: empty while it goes on.
    const std::string &fault() const { return fault_; }

private:
    struct Stream;
    struct Callbacks;
    friend struct Callbacks;

    Stream *stream(std::int32_t id) const;
    void refuse(Stream &s, int status);
    void completeRequest(Stream &s);
    void endSession(std::uint32_t code, std::string why);

    Events &events_;
    const H2Limits limits_;
    H2Memory memory_;  // before the session, which it outlives
    nghttp2_session *session_ = nullptr;
    H2FloodGuard guard_;
    Clock::time_point now_;
    struct Ready {
        std::int32_t stream;
        RequestHead head;
        std::string body;
    };
    std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;  // open, by id
    std::vector<Ready> ready_;   // whole requests of this feed, handed on after it
    std::vector<int> refused_;   // statuses of this feed's refusals
    std::size_t inWork_ = 0;
    std::size_t handedOpen_ = 0;       // handed-on requests whose streams are open: in both counts
    std::size_t receiving_ = 0;        // streams whose request is not yet whole
    std::uint64_t bufferedBody_ = 0;   // unfinished bodies and those of requests in work
    std::size_t sending_ = 0;          // streams with answer data left to go
    std::uint64_t heldAnswers_ = 0;    // their bytes in memory
    Clock::time_point progressAt_;
    std::uint32_t continuations_ = 0;  // of the head block being received
    bool draining_ = false;
    bool clientLeaving_ = false;       // it sent GOAWAY
    std::string fault_;
};

}  // namespace raven::engine
