// The HTTP/2 session driven in memory: by a client session of the same
// library for requests and answers, by hand-made frames for the floods.
#include "host/http/h2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace raven::engine {
namespace {

using Clock = std::chrono::steady_clock;

// One request as the session handed it to the events: its stream id, the parsed head and the whole
// body.
struct Request {
    std::int32_t stream;
    RequestHead head;
    std::string body;
};

// Records every complete request the session passes on, and the status of each request it refused
// and answered itself instead.
struct Recorder : H2Session::Events {
    virtual ~Recorder() = default;
    std::vector<Request> requests;
    std::vector<int> refused;
    void onH2Request(std::int32_t stream, RequestHead head, std::string body) override {
        requests.push_back({stream, std::move(head), std::move(body)});
    }
    void onH2Refused(int status) override { refused.push_back(status); }
};

// What the client saw on one stream: fields by name, where a repeated name keeps only its last
// value; data appended in arrival order; and whether the stream closed and with which error code,
// 0 for a normal end.
struct Reply {
    std::map<std::string, std::string> fields;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;
};

// Points into both strings without copying, so they must outlive the submit that uses the pair;
// the const_cast only meets the library's non-const field types.
nghttp2_nv nv(const std::string &name, const std::string &value) {
    return {reinterpret_cast<std::uint8_t *>(const_cast<char *>(name.data())),
            reinterpret_cast<std::uint8_t *>(const_cast<char *>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

// A client session of the library, wired to a server session in memory.
class Client {
public:
    // window: the client's stream window (0: it reads no answer data).
    explicit Client(H2Session &server, std::uint32_t window = 65535) : server_(server) {
        // Every callback finds this Client through the user pointer given to
        // nghttp2_session_client_new and records into replies by stream id, making the entry on
        // first sight.
        nghttp2_session_callbacks *cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_header_callback(
            cb, [](nghttp2_session *, const nghttp2_frame *f, const std::uint8_t *n, std::size_t nl, const std::uint8_t *v,
                   std::size_t vl, std::uint8_t, void *u) {
                static_cast<Client *>(u)->replies[f->hd.stream_id].fields[std::string(reinterpret_cast<const char *>(n), nl)] =
                    std::string(reinterpret_cast<const char *>(v), vl);
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cb, [](nghttp2_session *, std::uint8_t, std::int32_t id, const std::uint8_t *d, std::size_t n, void *u) {
                static_cast<Client *>(u)->replies[id].body.append(reinterpret_cast<const char *>(d), n);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            cb, [](nghttp2_session *, std::int32_t id, std::uint32_t error, void *u) {
                Reply &r = static_cast<Client *>(u)->replies[id];
                r.closed = true;
                r.error = error;
                return 0;
            });
        nghttp2_session_client_new(&session_, cb, this);
        nghttp2_session_callbacks_del(cb);
        // The SETTINGS frame is only queued here and reaches the server on the first pump; a
        // window of 0 keeps the server from sending any answer data.
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    }
    ~Client() { nghttp2_session_del(session_); }

    std::int32_t get(const std::string &path, std::vector<std::pair<std::string, std::string>> extra = {},
                     const std::string &method = "GET") {
        // Alternating names and values: the pseudo-headers, then each extra pair, so repeated
        // names such as the two cookies become separate fields; keep owns the strings the nv
        // entries point into and must live through the submit.
        std::vector<std::string> keep{":method", method, ":scheme", "https", ":authority", "example.test", ":path", path};
        for (auto &[n, v] : extra) keep.insert(keep.end(), {n, v});
        std::vector<nghttp2_nv> fields;
        for (std::size_t i = 0; i < keep.size(); i += 2) fields.push_back(nv(keep[i], keep[i + 1]));
        // Returns the new client stream id (odd, from 1) or a negative library error.
        return nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), nullptr, nullptr);
    }

    std::int32_t post(const std::string &path, std::string body) {
        // The list keeps the body's address fixed while later posts are added; the read callback
        // consumes it from the front.
        bodies_.push_back(std::move(body));
        nghttp2_data_provider provider{};
        provider.source.ptr = &bodies_.back();
        provider.read_callback = [](nghttp2_session *, std::int32_t, std::uint8_t *buf, std::size_t length,
                                    std::uint32_t *flags, nghttp2_data_source *source, void *) -> ssize_t {
            auto *b = static_cast<std::string *>(source->ptr);
            std::size_t n = std::min(length, b->size());
            std::memcpy(buf, b->data(), n);
            b->erase(0, n);
            // The end is marked once everything is handed over; an empty body gets it on the first
            // call, with 0 bytes.
            if (b->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        };
        std::string m = ":method", mv = "POST", s = ":scheme", sv = "https", a = ":authority", av = "example.test",
                    p = ":path";
        nghttp2_nv fields[] = {nv(m, mv), nv(s, sv), nv(a, av), nv(p, path)};
        return nghttp2_submit_request(session_, nullptr, fields, 4, &provider, nullptr);
    }

    // Both ways until neither has anything to say; false once the server
    // wants the connection ended.
    bool pump() {
        // Each round sends all queued client bytes to the server, then moves up to 1 << 20 bytes
        // of server output into the client; it stops at the first round where neither side
        // produced anything, or after 10000 rounds. going turns false at the first refused feed,
        // but pumping continues so the server's last frames still reach the client.
        bool going = true;
        for (int round = 0; round < 10000; ++round) {
            bool moved = false;
            for (;;) {
                const std::uint8_t *data = nullptr;
                ssize_t n = nghttp2_session_mem_send(session_, &data);
                // 0 means nothing is queued; a negative library error also ends this side's
                // sending for the round.
                if (n <= 0) break;
                moved = true;
                if (!server_.feed(reinterpret_cast<const char *>(data), static_cast<std::size_t>(n), Clock::now()))
                    going = false;
            }
            std::string out;
            server_.takeOutput(out, 1 << 20);
            if (!out.empty()) {
                moved = true;
                nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t *>(out.data()), out.size());
            }
            if (!moved) break;
        }
        return going;
    }

    // Queues RST_STREAM with CANCEL; it leaves on the next pump.
    void reset(std::int32_t stream) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL); }

    std::map<std::int32_t, Reply> replies;

private:
    H2Session &server_;
    nghttp2_session *session_ = nullptr;
    std::list<std::string> bodies_;  // stable: the library reads them by address
};

// Builds an answer whose body travels inline as bytes, with the fields passed as given.
H2Answer answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> fields = {}) {
    H2Answer a;
    a.status = status;
    a.fields = std::move(fields);
    a.bytes = std::move(body);
    return a;
}

// Members are declared so that events and limits already exist when the initializer list builds
// the session from them.
struct Session {
    Recorder events;
    H2Limits limits;
    std::unique_ptr<H2Session> session;
    explicit Session(H2Limits l = {}) : limits(l), session(std::make_unique<H2Session>(events, limits, Clock::now())) {}
};

// A GET with extra fields and a POST with a body, both delivered before either is answered.
TEST(H2Session, RequestsBecomeWholeHeadsAndAnswersComeBackInAnyOrder) {
    Session s;
    Client client(*s.session);
    auto first = client.get("/a/b?x=1", {{"cookie", "a=1"}, {"cookie", "b=2"}, {"x-thing", "v"}});
    auto second = client.post("/upload", "payload");
    ASSERT_TRUE(client.pump());
    ASSERT_EQ(s.events.requests.size(), 2u);
    const Request &get = s.events.requests[0];
    EXPECT_EQ(get.stream, first);
    EXPECT_EQ(get.head.method, "GET");
    EXPECT_EQ(get.head.target, "/a/b?x=1");
    EXPECT_EQ(get.head.path, "/a/b");
    // A request that came over HTTP/2 is expected to carry version 20 in its head.
    EXPECT_EQ(get.head.version, 20);
    // The two cookie fields come back joined with "; ", and :authority is offered as Host.
    EXPECT_EQ(get.head.header("Cookie"), "a=1; b=2");
    EXPECT_EQ(get.head.header("Host"), "example.test");
    EXPECT_EQ(get.head.header("X-Thing"), "v");
    EXPECT_EQ(s.events.requests[1].body, "payload");
    // Both requests stay in work until endWork is called for them.
    EXPECT_EQ(s.session->inWork(), 2u);

    // The later request is answered first: nothing waits for the earlier one.
    ASSERT_TRUE(s.session->answer(second, answer(201, "made", {{"content-type", "text/plain"}})));
    client.pump();
    EXPECT_TRUE(client.replies[second].closed);
    EXPECT_FALSE(client.replies[first].closed);
    ASSERT_TRUE(s.session->answer(first, answer(200, "page")));
    client.pump();
    EXPECT_EQ(client.replies[second].fields[":status"], "201");
    EXPECT_EQ(client.replies[second].fields["content-type"], "text/plain");
    EXPECT_EQ(client.replies[second].body, "made");
    EXPECT_EQ(client.replies[first].body, "page");
    // The stream closed after its first answer, so a second answer for it is refused.
    EXPECT_FALSE(s.session->answer(first, answer(200, "again")));  // the stream is gone
}

TEST(H2Session, HeadAnswersAndBodilessStatusesSendNoData) {
    Session s;
    Client client(*s.session);
    // A HEAD answered with 4 body bytes and their content-length, and a 304 answered with bytes:
    // the client must see both streams end normally with no data.
    auto head = client.get("/", {}, "HEAD");
    auto notModified = client.get("/cached");
    client.pump();
    ASSERT_TRUE(s.session->answer(head, answer(200, "body", {{"content-length", "4"}})));
    ASSERT_TRUE(s.session->answer(notModified, answer(304, "stale")));
    client.pump();
    EXPECT_TRUE(client.replies[head].closed);
    EXPECT_EQ(client.replies[head].error, 0u);
    EXPECT_EQ(client.replies[head].body, "");
    EXPECT_EQ(client.replies[notModified].body, "");
}

TEST(H2Session, FileAnswersGoUnderFlowControlAPieceAtATime) {
    // 300000 bytes, far past the 65535-byte stream window the client advertises, so the answer
    // needs several window updates before it is whole.
    char path[] = "/tmp/h2-file-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string content;
    for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    Session s;
    Client client(*s.session);
    auto stream = client.get("/file");
    client.pump();
    H2Answer a;
    // The answer carries a file slice instead of bytes: the descriptor and how many bytes are left
    // to send from it.
    a.file = std::make_unique<FileSlice>();
    a.file->fd = fd;
    a.file->left = content.size();
    ASSERT_TRUE(s.session->answer(stream, std::move(a)));
    EXPECT_TRUE(s.session->sending());
    client.pump();  // far past the first window: the client's updates carry it on
    ::unlink(path);
    EXPECT_TRUE(client.replies[stream].closed);
    EXPECT_EQ(client.replies[stream].body, content);
    EXPECT_FALSE(s.session->sending());
}

TEST(H2Session, RefusesWhatPassesTheLimits) {
    // Each case passes one limit: "eleven bytes" is 12 bytes against maxBodyBytes 10, and a
    // 300-byte field value passes maxHeaderBytes 200; the session answers 413 or 431 itself and
    // reports it through onH2Refused, never onH2Request.
    H2Limits limits;
    limits.maxBodyBytes = 10;
    limits.maxHeaderBytes = 200;
    struct Case {
        const char *what;
        int status;
    };
    for (Case c : {Case{"body", 413}, Case{"head", 431}}) {
        SCOPED_TRACE(c.what);
        Session s(limits);
        Client client(*s.session);
        std::int32_t stream = 0;
        if (std::string(c.what) == "body") stream = client.post("/", "eleven bytes");
        if (std::string(c.what) == "head") stream = client.get("/", {{"x-big", std::string(300, 'v')}});
        EXPECT_TRUE(client.pump());
        EXPECT_TRUE(s.events.requests.empty());
        ASSERT_EQ(s.events.refused, std::vector<int>{c.status});
        EXPECT_EQ(client.replies[stream].fields[":status"], std::to_string(c.status));
        // The connection goes on: the next request is taken.
        client.get("/next");
        client.pump();
        EXPECT_EQ(s.events.requests.size(), 1u);
    }
}

TEST(H2Session, RequestsInWorkHoldTheirPlacesThoughTheirStreamsAreReset) {
    H2Limits limits;
    // With maxStreams 2, the two requests handed to the events fill both places; a client reset
    // closes the stream for the client but does not free the place.
    limits.maxStreams = 2;
    Session s(limits);
    Client client(*s.session);
    auto first = client.get("/1");
    auto second = client.get("/2");
    client.pump();
    ASSERT_EQ(s.events.requests.size(), 2u);
    // Both cancelled: the client may open two more, but the work goes on.
    client.reset(first);
    client.reset(second);
    auto third = client.get("/3");
    client.pump();
    EXPECT_EQ(s.events.requests.size(), 2u);
    // The third stream is closed with REFUSED_STREAM because both earlier requests are still in
    // work.
    EXPECT_TRUE(client.replies[third].closed);
    EXPECT_EQ(client.replies[third].error, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
    // Ending one piece of work frees a place, so the fourth stream is taken.
    s.session->endWork(0);  // one of them is over
    client.get("/4");
    client.pump();
    EXPECT_EQ(s.events.requests.size(), 3u);
}

TEST(H2Session, AClientThatNeverOpensItsWindowStallsItsAnswersAndGetsNoNewStreams) {
    H2Limits limits;
    limits.maxHeldAnswers = 1000;
    Session s(limits);
    // A window of 0 lets none of the 2000 answer bytes leave: the answer stays held and sending()
    // stays true.
    Client client(*s.session, 0);
    auto first = client.get("/big");
    client.pump();
    ASSERT_TRUE(s.session->answer(first, answer(200, std::string(2000, 'x'))));
    client.pump();
    auto stalledSince = s.session->progressAt();
    EXPECT_TRUE(s.session->sending());
    EXPECT_TRUE(client.replies[first].body.empty());
    // A new stream while the answer is stalled is refused, not handed to the events.
    auto second = client.get("/more");
    client.pump();
    EXPECT_EQ(s.events.requests.size(), 1u);
    EXPECT_EQ(client.replies[second].error, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
    EXPECT_EQ(s.session->progressAt(), stalledSince);  // its talk is no progress
}

TEST(H2Session, BodiesPastTheirBoundPauseTheInput) {
    H2Limits limits;
    // Two 12-byte bodies make 24 buffered bytes against a bound of 16, so the session stops
    // wanting input; after endWork(12) it wants input again.
    limits.maxBufferedBody = 16;
    Session s(limits);
    Client client(*s.session);
    client.post("/a", std::string(12, 'a'));
    client.post("/b", std::string(12, 'b'));
    client.pump();
    EXPECT_FALSE(s.session->wantsInput());
    s.session->endWork(12);
    EXPECT_TRUE(s.session->wantsInput());
}

// Hand-made frames, as a hostile client sends them.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string &payload) {
    // Frame header as HTTP/2 lays it out: a 24-bit big-endian payload length, one type byte, one
    // flags byte, then the 32-bit big-endian stream id; for an 8-byte payload the first three
    // bytes are 0, 0, 8.
    std::string f;
    auto n = static_cast<std::uint32_t>(payload.size());
    f.push_back(static_cast<char>(n >> 16));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(stream >> shift));
    return f + payload;
}

// The client connection preface, then an empty SETTINGS frame (type 4).
const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, "");
// :method GET, :scheme https, :path / (static table), :authority x
const std::string kGetBlock = std::string("\x82\x87\x84\x41\x01x", 6);

// The GOAWAY code in the server's output; -1 when it sent none.
int goAwayCode(const std::string &out) {
    // Walks the output frame by frame; the first frame of type 7 with at least 8 payload bytes has
    // its big-endian error code read from payload bytes 4 to 7, at offsets 13 to 16 past the
    // 9-byte header. Any other frame is skipped by 9 + length, and a cut-off final frame ends the
    // walk.
    for (std::size_t at = 0; at + 9 <= out.size();) {
        std::size_t n = (std::uint8_t(out[at]) << 16) | (std::uint8_t(out[at + 1]) << 8) | std::uint8_t(out[at + 2]);
        if (out[at + 3] == 7 && n >= 8 && at + 9 + 8 <= out.size())
            return (std::uint8_t(out[at + 13]) << 24) | (std::uint8_t(out[at + 14]) << 16) |
                   (std::uint8_t(out[at + 15]) << 8) | std::uint8_t(out[at + 16]);
        at += 9 + n;
    }
    return -1;
}

// Each case repeats one frame pattern 2000 times after the preface. The session must refuse the
// feed, name the flood in its fault, queue a GOAWAY with ENHANCE_YOUR_CALM and be over, with at
// most 200 requests passed to the events.
TEST(H2Session, FloodsEndTheConnectionWithEnhanceYourCalm) {
    struct Case {
        const char *what;
        std::string (*frames)(int i);
    };
    // Odd ids 2*i+1 give each PRIORITY and stream-reset frame a fresh client stream; the empty
    // DATA and CONTINUATION cases open stream 1 once with a HEADERS frame whose flags leave it
    // open for the empty frames that follow.
    const Case cases[] = {
        {"PING", [](int) { return frame(6, 0, 0, std::string(8, 'p')); }},
        {"SETTINGS", [](int) { return frame(4, 0, 0, ""); }},
        {"PRIORITY", [](int i) { return frame(2, 0, 2 * i + 1, std::string("\0\0\0\0\x10", 5)); }},
        {"empty DATA", [](int i) { return i == 0 ? frame(1, 4, 1, kGetBlock) : frame(0, 0, 1, ""); }},
        // Rapid reset: each stream asked for and cancelled at once.
        {"stream reset", [](int i) { return frame(1, 5, 2 * i + 1, kGetBlock) + frame(3, 0, 2 * i + 1, std::string("\0\0\0\x08", 4)); }},
        {"CONTINUATION", [](int i) { return i == 0 ? frame(1, 1, 1, kGetBlock) : frame(9, 0, 1, ""); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        std::string input = kPreface;
        for (int i = 0; i < 2000; ++i) input += c.frames(i);
        EXPECT_FALSE(s.session->feed(input.data(), input.size(), Clock::now()));
        EXPECT_NE(s.session->fault().find(c.what), std::string::npos) << s.session->fault();
        std::string out;
        // A 1 << 24 bound takes all queued output in one call.
        s.session->takeOutput(out, 1 << 24);
        EXPECT_EQ(goAwayCode(out), NGHTTP2_ENHANCE_YOUR_CALM);
        EXPECT_TRUE(s.session->over());
        EXPECT_LE(s.events.requests.size(), 200u);
    }
}

// Twenty of each cheap frame, then one complete request: the feed must succeed and the request
// must reach the events.
TEST(H2Session, AFewOfEachCheapFrameAreFine) {
    Session s;
    std::string input = kPreface;
    for (int i = 0; i < 20; ++i)
        input += frame(6, 0, 0, std::string(8, 'p')) + frame(4, 0, 0, "") + frame(2, 0, 1, std::string("\0\0\0\0\x10", 5));
    input += frame(1, 5, 1, kGetBlock);
    EXPECT_TRUE(s.session->feed(input.data(), input.size(), Clock::now()));
    EXPECT_EQ(s.events.requests.size(), 1u);
}

// Whatever the reads, a client that said GOAWAY gets nothing new started:
// the streams it opens after it are refused.
TEST(H2Session, StreamsOpenedAfterTheClientsGoAwayAreRefused) {
    // An 8-byte zero payload: last stream id 0 and error code 0.
    const std::string goAway = frame(7, 0, 0, std::string(8, '\0'));
    const std::string input = kPreface + frame(1, 5, 1, kGetBlock) + goAway + frame(1, 5, 3, kGetBlock);
    // The input is fed whole, one byte at a time, and in 7-byte pieces, so the GOAWAY and the
    // HEADERS after it are split across feeds in different ways.
    for (std::size_t piece : {input.size(), std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(piece);
        Session s;
        for (std::size_t at = 0; at < input.size(); at += piece)
            s.session->feed(input.data() + at, std::min(piece, input.size() - at), Clock::now());
        ASSERT_EQ(s.events.requests.size(), 1u);
        EXPECT_EQ(s.events.requests[0].stream, 1);
    }
}

TEST(H2Session, ACompressionBombEndsTheConnection) {
    H2Limits limits;
    limits.maxHeaderBytes = 4096;
    Session s(limits);
    // One 4000-byte field put in the dynamic table, then named again by its
    // index byte, thousands of times in one block.
    std::string block = kGetBlock;
    block += std::string("\x40\x01z\x7f\xa1\x1e", 6) + std::string(4000, 'v');  // literal with indexing, length 4000
    // One hundred references to the 4000-byte entry would decode to about 400000 bytes of fields,
    // against maxHeaderBytes 4096.
    for (int i = 0; i < 100; ++i) block.push_back('\xbe');                       // dynamic index 62
    std::string input = kPreface + frame(1, 5, 1, block);
    EXPECT_FALSE(s.session->feed(input.data(), input.size(), Clock::now()));
    EXPECT_NE(s.session->fault().find("far past"), std::string::npos) << s.session->fault();
    EXPECT_TRUE(s.events.requests.empty());
}

TEST(H2Session, DrainingTakesNoNewStreamsAndEndsWhenTheTakenAreDone) {
    Session s;
    Client client(*s.session);
    auto taken = client.get("/taken");
    client.pump();
    // drain() only queues the GOAWAY and the pump delivers it; the session must not be over while
    // the taken stream is unanswered.
    s.session->drain();
    client.pump();
    EXPECT_FALSE(s.session->over());
    ASSERT_TRUE(s.session->answer(taken, answer(200, "ok")));
    client.pump();
    // over() is expected only after both the answer has been sent and the taken stream's work has
    // been ended.
    s.session->endWork(0);
    EXPECT_EQ(client.replies[taken].body, "ok");
    EXPECT_TRUE(s.session->over());
}

}  // namespace
}  // namespace raven::engine
