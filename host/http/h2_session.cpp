/*
 * Wraps an nghttp2 server session that is fed from memory. feed() gives received bytes to the
 * library, whose callbacks build a Stream per request, apply the limits (streams, head and body
 * size, CONTINUATION count, flood budgets) and queue finished requests or refusals; after the read
 * returns, feed hands these to the events. answer() submits a response whose body readAnswer pulls
 * from bytes or a file as takeOutput drains frames. The counters receiving_, inWork_, handedOpen_,
 * sending_, heldAnswers_ and bufferedBody_ rise and fall in step across callbacks, answer and
 * endWork. A non-empty fault_ stops further work.
 */
#include "host/http/h2_session.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace raven::engine {
namespace {

// A head block is at most the head limit (64 KiB) in 16 KiB frames; more
// CONTINUATION frames than this carry nothing a request needs.
constexpr std::uint32_t kMostContinuations = 6;
// Past this many times the head limit, decoded from one block, the block is
// a compression bomb: the connection ends.
constexpr std::uint64_t kBombFactor = 4;

std::string_view view(const std::uint8_t *p, std::size_t n) { return {reinterpret_cast<const char *>(p), n}; }

// The entry points into name and value without copying them, so both must still be alive when the
// fields are submitted.
nghttp2_nv field(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t *>(const_cast<char *>(name.data())),
            reinterpret_cast<std::uint8_t *>(const_cast<char *>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

// HEAD answers, 1xx, 204 and 304 carry no body, whatever length the answer states.
bool bodiless(int status, bool headMethod) {
    return headMethod || (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

// A stream from its first head frame until the library closes it.
struct H2Session::Stream {
    std::int32_t id = 0;
    RequestHead head;
    std::string authority;
    std::string cookie;  // HTTP/2 may split it into several fields
    std::string body;
    // HPACK-sized: each field adds name plus value plus 32.
    std::uint64_t headBytes = 0;
    H2Session::Clock::time_point startedAt;
    // Set by END_HEADERS; fields decoded after it are trailers and are dropped.
    bool headDone = false;
    bool tooLarge = false;  // the head passed its limit: 431 once it ends
    bool refused = false;   // answered by the session
    // Its request went to the events; it stays open until the answer is sent or the stream closes.
    bool handedOn = false;
    bool headMethod = false;  // HEAD: its answer goes without a body
    bool answered = false;
    bool sending = false;   // answer data left to go
    H2Answer answer;
    // Body bytes not yet given to the library; counts down in readAnswer.
    std::uint64_t bodyLeft = 0;  // of the answer

    // Its request is still coming in: counted in receiving_ while so.
    bool receiving() const { return !handedOn && !refused; }
};

// Static entry points the library calls; user is the H2Session given at session creation.
struct H2Session::Callbacks {
    static H2Session &of(void *user) { return *static_cast<H2Session *>(user); }

    // Creates a Stream for each request HEADERS frame, unless a limit refuses it. Non-request
    // HEADERS and anything after a fault are ignored.
    static int beginHeaders(nghttp2_session *, const nghttp2_frame *frame, void *user) {
        H2Session &h = of(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST || !h.fault_.empty())
            return 0;
        // Requests still in work count: a client that resets what it asked
        // for does not take the work off the server.
        // A client that said GOAWAY is leaving: what it opens after is refused.
        if (h.streams_.size() - h.handedOpen_ + h.inWork_ >= h.limits_.maxStreams ||
            h.heldAnswers_ > h.limits_.maxHeldAnswers || h.clientLeaving_) {
            // Example: maxStreams 100, ten streams of which four are handed on and still open, 94
            // in work: 10 - 4 + 94 = 100, so the stream is refused.
            nghttp2_submit_rst_stream(h.session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        auto s = std::make_unique<Stream>();
        s->id = frame->hd.stream_id;
        s->startedAt = h.now_;
        h.streams_.emplace(s->id, std::move(s));
        ++h.receiving_;
        return 0;
    }

    static int beginFrame(nghttp2_session *, const nghttp2_frame_hd *hd, void *user) {
        H2Session &h = of(user);
        // A new head block restarts the count, so the limit applies per block.
        if (hd->type == NGHTTP2_HEADERS) h.continuations_ = 0;
        if (hd->type == NGHTTP2_CONTINUATION && ++h.continuations_ > kMostContinuations)
            h.endSession(NGHTTP2_ENHANCE_YOUR_CALM, "CONTINUATION flood");
        return 0;
    }

    static int header(nghttp2_session *, const nghttp2_frame *frame, const std::uint8_t *name, std::size_t nameLength,
                      const std::uint8_t *value, std::size_t valueLength, std::uint8_t, void *user) {
        H2Session &h = of(user);
        Stream *s = h.stream(frame->hd.stream_id);
        if (!s || !h.fault_.empty()) return 0;
        s->headBytes += nameLength + valueLength + 32;
        if (s->headBytes > kBombFactor * h.limits_.maxHeaderBytes) {
            h.endSession(NGHTTP2_ENHANCE_YOUR_CALM, "head decoded far past its limit");
            return 0;
        }
        // Past the limit, the stream is only flagged and keeps decoding, so that the header block
        // stays in step; completeRequest answers it 431.
        if (s->headBytes > h.limits_.maxHeaderBytes) s->tooLarge = true;
        if (s->tooLarge || s->headDone) return 0;  // trailers are not kept
        std::string_view n = view(name, nameLength), v = view(value, valueLength);
        if (n == ":method")
            s->head.method = v;
        else if (n == ":path")
            s->head.target = v;
        else if (n == ":authority")
            s->authority = v;
        else if (n.front() == ':')
            ;  // :scheme and the like: nothing a plug-in is shown
        else if (n == "cookie")
            s->cookie.append(s->cookie.empty() ? "" : "; ").append(v);
        else
            s->head.headers.emplace_back(std::string(n), std::string(v));
        return 0;
    }

    static int frameReceived(nghttp2_session *, const nghttp2_frame *frame, void *user) {
        H2Session &h = of(user);
        if (!h.fault_.empty()) return 0;
        const bool ack = frame->hd.flags & NGHTTP2_FLAG_ACK;
        const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        auto flood = [&](H2FloodGuard::Kind kind, const char *what) {
            if (!h.guard_.allow(kind, h.now_)) h.endSession(NGHTTP2_ENHANCE_YOUR_CALM, what);
        };
        switch (frame->hd.type) {
        case NGHTTP2_HEADERS:
            // END_HEADERS marks the head done; a HEADERS frame that also ends the stream is a
            // request with no body.
            if (Stream *s = h.stream(frame->hd.stream_id)) {
                if (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) s->headDone = true;
                if (end) h.completeRequest(*s);
            }
            return 0;
        case NGHTTP2_DATA:
            if (frame->hd.length == 0 && !end) flood(H2FloodGuard::EmptyData, "empty DATA flood");
            // The last DATA frame completes the request.
            if (Stream *s = h.stream(frame->hd.stream_id); s && end) h.completeRequest(*s);
            return 0;
        case NGHTTP2_SETTINGS:
            if (!ack) flood(H2FloodGuard::Settings, "SETTINGS flood");
            return 0;
        case NGHTTP2_PING:
            if (!ack) flood(H2FloodGuard::Ping, "PING flood");
            return 0;
        case NGHTTP2_PRIORITY:
            flood(H2FloodGuard::Priority, "PRIORITY flood");
            return 0;
        case NGHTTP2_RST_STREAM:
            flood(H2FloodGuard::Reset, "stream reset flood");
            return 0;
        case NGHTTP2_GOAWAY:
            // Streams the client opens after its GOAWAY are refused in beginHeaders.
            h.clientLeaving_ = true;
            return 0;
        default:
            return 0;
        }
    }

    // A refusal has gone: the client is asked to stop sending without an
    // error (RFC 9113, 8.1).
    static int frameSent(nghttp2_session *session, const nghttp2_frame *frame, void *user) {
        H2Session &h = of(user);
        // Only a HEADERS frame that ended its stream counts, and only for a refused stream: its
        // upload is then stopped with NO_ERROR.
        if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
        if (Stream *s = h.stream(frame->hd.stream_id); s && s->refused)
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
        return 0;
    }

    static int dataChunk(nghttp2_session *, std::uint8_t, std::int32_t id, const std::uint8_t *data, std::size_t n,
                         void *user) {
        H2Session &h = of(user);
        Stream *s = h.stream(id);
        // Body bytes for refused or handed-on streams, or after a fault, are discarded.
        if (!s || s->refused || s->handedOn || !h.fault_.empty()) return 0;
        // Example: maxBodyBytes 1000, 900 held, a 200-byte chunk arrives, so the stream is refused
        // 413 and the chunk is dropped.
        if (s->body.size() + n > h.limits_.maxBodyBytes) {
            h.refuse(*s, 413);
            return 0;
        }
        s->body.append(reinterpret_cast<const char *>(data), n);
        // Counts body bytes held over all streams until the stream closes or endWork releases
        // them.
        h.bufferedBody_ += n;
        return 0;
    }

    // Undoes every count the stream still holds, then forgets it.
    static int streamClosed(nghttp2_session *, std::int32_t id, std::uint32_t, void *user) {
        H2Session &h = of(user);
        auto it = h.streams_.find(id);
        if (it == h.streams_.end()) return 0;
        Stream &s = *it->second;
        // Once handed on, the body was cleared, so this subtracts nothing; endWork releases those
        // bytes.
        h.bufferedBody_ -= s.body.size();  // a body handed on was moved out
        if (s.handedOn) --h.handedOpen_;
        if (s.receiving()) --h.receiving_;
        if (s.sending) {
            --h.sending_;
            if (!s.answer.file) h.heldAnswers_ -= s.bodyLeft;
        }
        h.streams_.erase(it);
        return 0;
    }

    // Fills one DATA frame of at most length bytes from the stream's file or in-memory answer.
    static ssize_t readAnswer(nghttp2_session *, std::int32_t, std::uint8_t *buffer, std::size_t length,
                              std::uint32_t *flags, nghttp2_data_source *source, void *user) {
        H2Session &h = of(user);
        auto &s = *static_cast<Stream *>(source->ptr);
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, s.bodyLeft));
        if (FileSlice *file = s.answer.file.get()) {
            ssize_t got = 0;
            // Reads at the slice's own offset, retrying after signal interruptions, so the
            // descriptor's file position is not used.
            do got = ::pread(file->fd, buffer, n, static_cast<off_t>(file->offset));
            while (got < 0 && errno == EINTR);
            if (n > 0 && got <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the file shrank or vanished: reset
            n = static_cast<std::size_t>(got);
            file->offset += n;
        } else {
            // bodyLeft counts back from the end: for 1000 bytes with bodyAt 200, the first read
            // starts at 1000 - 800 = 200.
            std::size_t at = s.answer.bytes.size() - static_cast<std::size_t>(s.bodyLeft);
            std::memcpy(buffer, s.answer.bytes.data() + at, n);
            h.heldAnswers_ -= n;
        }
        // Marks that the answer moved, starting from when sending began in answer().
        h.progressAt_ = Clock::now();
        s.bodyLeft -= n;
        // The last chunk sets EOF, leaves the sending count, and frees the answer's bytes or file.
        if (s.bodyLeft == 0) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            s.sending = false;
            --h.sending_;
            s.answer = H2Answer();
        }
        return static_cast<ssize_t>(n);
    }
};

// Any failure here leaves session_ null: feed then returns false and over() returns true.
H2Session::H2Session(Events &events, const H2Limits &limits, Clock::time_point now)
    : events_(events), limits_(limits), guard_(now), now_(now) {
    nghttp2_session_callbacks *callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::beginHeaders);
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Callbacks::beginFrame);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::frameReceived);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::dataChunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::frameSent);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::streamClosed);
    nghttp2_option *options = nullptr;
    if (nghttp2_option_new(&options) == 0) {
        nghttp2_option_set_no_closed_streams(options, 1);  // no priority tree of finished streams to keep
        // Bounds the entries the library accepts in one SETTINGS frame.
        nghttp2_option_set_max_settings(options, 16);
    }
    if (nghttp2_session_server_new3(&session_, callbacks, this, options, memory_.mem()) != 0) session_ = nullptr;
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    if (!session_) return;
    // Advertises the stream and head limits that beginHeaders and header enforce themselves.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.maxStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.maxHeaderBytes},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

H2Session::~H2Session() {
    if (session_) nghttp2_session_del(session_);
}

H2Session::Stream *H2Session::stream(std::int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

bool H2Session::feed(const char *data, std::size_t n, Clock::time_point now) {
    if (!session_ || !fault_.empty()) return false;
    // Flood budgets and stream start times are measured against this time.
    now_ = now;
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t *>(data), n);
    // A fault a callback already set keeps its reason.
    if (rv < 0 && fault_.empty()) fault_ = nghttp2_strerror(static_cast<int>(rv));
    // Handed on only now: what the events do (an answer at once) does not
    // reach into the library while it reads.
    for (int status : std::exchange(refused_, {})) events_.onH2Refused(status);
    for (Ready &r : std::exchange(ready_, {})) events_.onH2Request(r.stream, std::move(r.head), std::move(r.body));
    // False once faulted or finished; the caller still takes output, so a GOAWAY can go out.
    return fault_.empty() && !over();
}

// Appends frames until out reaches most; the last frame may go past it. A library error becomes
// the fault.
void H2Session::takeOutput(std::string &out, std::size_t most) {
    if (!session_) return;
    while (out.size() < most) {
        const std::uint8_t *data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0 && fault_.empty()) fault_ = nghttp2_strerror(static_cast<int>(n));
        if (n <= 0) return;
        out.append(reinterpret_cast<const char *>(data), static_cast<std::size_t>(n));
    }
}

bool H2Session::wantsWrite() const { return session_ && nghttp2_session_want_write(session_); }

// Output still waiting comes first, so a GOAWAY or reset is written before the connection counts
// as over.
bool H2Session::over() const {
    if (!session_) return true;
    if (nghttp2_session_want_write(session_)) return false;
    if (!fault_.empty()) return true;
    if (draining_ && streams_.empty() && inWork_ == 0) return true;
    return !nghttp2_session_want_read(session_);
}

// Refusals are checked in order: oversized head 431, then a missing method or path, or CONNECT,
// 400.
void H2Session::completeRequest(Stream &s) {
    if (s.refused || s.handedOn) return;
    if (s.tooLarge) {
        refuse(s, 431);
        return;
    }
    // CONNECT has no path: HTTP/2 tunnels are not served.
    if (s.head.method.empty() || s.head.target.empty() || s.head.method == "CONNECT") {
        refuse(s, 400);
        return;
    }
    --receiving_;
    s.handedOn = true;
    s.headMethod = s.head.method == "HEAD";
    RequestHead head = std::move(s.head);
    // Example: "/a?b#c" gives the path "/a".
    head.path = head.target.substr(0, head.target.find_first_of("?#"));
    if (!s.cookie.empty()) head.headers.emplace_back("cookie", std::move(s.cookie));
    // :authority becomes host only when the request sent no host field.
    if (!s.authority.empty() && head.header("host").empty()) head.headers.emplace_back("host", std::move(s.authority));
    head.version = 20;
    head.keepAlive = true;
    ++inWork_;
    ++handedOpen_;
    ready_.push_back({s.id, std::move(head), std::move(s.body)});  // its bytes stay counted until endWork
    // The moved-from body is cleared so that streamClosed subtracts nothing.
    s.body.clear();
}

// Answered here with no body; once that is sent, the rest of the upload is
// stopped (frameSent).
void H2Session::refuse(Stream &s, int status) {
    --receiving_;  // its callers take only streams still receiving
    s.refused = true;
    bufferedBody_ -= s.body.size();
    std::string().swap(s.body);
    std::string code = std::to_string(status);
    const nghttp2_nv fields[] = {field(":status", code), field("content-length", "0")};
    // No data provider: the head goes out ending the stream, then frameSent resets the upload.
    nghttp2_submit_response(session_, s.id, fields, std::size(fields), nullptr);
    // Reported to the events after the library read returns, in feed.
    refused_.push_back(status);
}

// A stream takes one answer, and only after it was handed on; false also after a fault or once the
// stream is gone.
bool H2Session::answer(std::int32_t id, H2Answer answer) {
    Stream *s = session_ && fault_.empty() ? stream(id) : nullptr;
    if (!s || !s->handedOn || s->answered) return false;
    s->answered = true;
    std::string status = std::to_string(answer.status);
    std::vector<nghttp2_nv> fields;
    fields.reserve(answer.fields.size() + 1);
    fields.push_back(field(":status", status));
    for (const auto &[name, value] : answer.fields) fields.push_back(field(name, value));
    // A file answer sends its slice's remaining bytes; an in-memory one sends the bytes past
    // bodyAt.
    s->bodyLeft = answer.file ? answer.file->left : answer.bytes.size() - answer.bodyAt;
    // HEAD answers and those whose status has no body send their head only.
    bool hasBody = s->bodyLeft > 0 && !bodiless(answer.status, s->headMethod);
    nghttp2_data_provider provider{};
    provider.source.ptr = s;
    provider.read_callback = &Callbacks::readAnswer;
    int rv = nghttp2_submit_response(session_, id, fields.data(), fields.size(), hasBody ? &provider : nullptr);
    if (rv != 0) return false;
    if (hasBody) {
        // In-memory bytes waiting to send; past maxHeldAnswers, new streams are refused.
        if (!answer.file) heldAnswers_ += s->bodyLeft;
        s->answer = std::move(answer);
        s->sending = true;
        ++sending_;
        // The first answer in flight starts the progress clock.
        if (sending_ == 1) progressAt_ = Clock::now();
    }
    return true;
}

// Only streams not yet answered are reset; a missing stream is ignored.
void H2Session::cancel(std::int32_t id) {
    if (Stream *s = session_ ? stream(id) : nullptr; s && !s->answered)
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
}

// Pairs with completeRequest's count; bodyBytes is the size of the body that was handed on.
void H2Session::endWork(std::uint64_t bodyBytes) {
    --inWork_;
    bufferedBody_ -= bodyBytes;
}

void H2Session::drain() {
    if (draining_ || !session_) return;
    draining_ = true;
    // GOAWAY names the last stream processed, so streams up to it still finish; over() follows
    // once no streams or work remain.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
}

// A scan of the open streams, only while some are being received: most
// requests end in the read that began them.
bool H2Session::receiving(Clock::time_point &since, bool &headDone) const {
    // Finds the oldest stream still receiving and reports when it started and whether its head is
    // complete.
    if (receiving_ == 0) return false;
    bool any = false;
    for (const auto &[id, s] : streams_) {
        if (!s->receiving() || (any && s->startedAt >= since)) continue;
        any = true;
        since = s->startedAt;
        headDone = s->headDone;
    }
    return any;
}

void H2Session::endSession(std::uint32_t code, std::string why) {
    // The first reason wins. Terminating queues a GOAWAY, which over() waits to see written.
    if (!fault_.empty()) return;
    fault_ = std::move(why);
    nghttp2_session_terminate_session(session_, code);
}

}  // namespace raven::engine
