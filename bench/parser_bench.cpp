// The two Debian-packaged HTTP/1.1 request parsers side by side: Boost.Beast's
// basic_parser<true> fed by hand, and the http-parser library. Each parses a
// whole request into the same head (method, target, headers, keep-alive) and
// hands over the body, as the engine needs it; a new Beast parser per request
// (it serves one message), one http_parser re-initialised per request.
#include <utility>

#include <boost/beast/http/basic_parser.hpp>
#include <http_parser.h>

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// Holds the shared result that both parsers fill, compared by sameResult. The done flag is set
// only at the end of a message and is not part of the comparison.
struct Head {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool keepAlive = false;
    // Sums the sizes of the body pieces handed over; the body content itself is not kept.
    std::size_t bodyBytes = 0;
    bool done = false;
};

// --- the requests -----------------------------------------------------------

std::string wrkGet() { return "GET /api/this/heart HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"; }

// Ten header fields plus a query string in the target.
std::string browserGet() {
    return "GET /shop/items/42?sort=price&page=2 HTTP/1.1\r\n"
           "Host: www.example.com\r\n"
           "Connection: keep-alive\r\n"
           "Cache-Control: max-age=0\r\n"
           "Upgrade-Insecure-Requests: 1\r\n"
           "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/120.0.0.0 Safari/537.36\r\n"
           "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
           "Referer: https://www.example.com/shop/items\r\n"
           "Accept-Encoding: gzip, deflate, br\r\n"
           "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8\r\n"
           "Cookie: session=3f2a9c0e7b1d4e6f8a0b2c4d6e8f0a1b; theme=dark\r\n"
           "\r\n";
}

// The declared Content-Length of 4096 matches the body exactly, so the message ends at the last
// 'a'.
std::string post4k() {
    std::string body(4096, 'a');
    return "POST /example/echo HTTP/1.1\r\nHost: www.example.com\r\nContent-Type: application/octet-stream\r\n"
           "Content-Length: 4096\r\n\r\n" +
           body;
}

// The array is built on the first call. `which` must be 0, 1 or 2, matching the array order used
// by the benchmark arguments.
const std::string &request(int which) {
    static const std::string all[] = {wrkGet(), browserGet(), post4k()};
    return all[which];
}

// --- Beast ------------------------------------------------------------------

class BeastParser : public http::basic_parser<true> {
public:
    // Public so that parseBeast can move it out once the message is finished.
    Head head;

private:
    // The method and target arrive as views that are only good during this call, so they are
    // copied into owned strings.
    void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int,
                         error_code &) override {
        head.method.assign(method.data(), method.size());
        head.target.assign(target.data(), target.size());
    }
    // Never reached for a request parser, but it has to be defined for the class to be complete.
    void on_response_impl(int, boost::beast::string_view, int, error_code &) override {}
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code &) override {
        head.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    // keep_alive() is read only once the whole head is in, because it depends on the version and
    // the Connection field.
    void on_header_impl(error_code &) override { head.keepAlive = keep_alive(); }
    void on_body_init_impl(const boost::optional<std::uint64_t> &, error_code &) override {}
    // Returning the full size tells Beast that the whole piece was consumed.
    std::size_t on_body_impl(boost::beast::string_view body, error_code &) override {
        head.bodyBytes += body.size();
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code &) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code &) override {
        head.bodyBytes += body.size();
        return body.size();
    }
    void on_finish_impl(error_code &) override { head.done = true; }
};

bool parseBeast(const std::string &bytes, Head &out) {
    BeastParser p;
    // eager(true) lets a single put carry on past the head into the body, so one call parses the
    // entire request.
    p.eager(true);
    // Raised so that body size is never what makes a request fail here.
    p.body_limit(64 * 1024 * 1024);
    error_code ec;
    p.put(boost::asio::buffer(bytes), ec);
    // Either an error or a message left unfinished counts as a rejection.
    if (ec || !p.is_done()) return false;
    out = std::move(p.head);
    return true;
}

// --- http-parser ------------------------------------------------------------

struct JoyentState {
    Head head;
    // Records whether the last callback was a value. A field piece that follows a value then opens
    // a new pair instead of extending the previous name.
    bool inValue = false;  // a field's pieces may come in several calls
};

// `data` points at the JoyentState set up in parseJoyent and is valid only while
// http_parser_execute runs.
JoyentState &stateOf(http_parser *p) { return *static_cast<JoyentState *>(p->data); }

int onUrl(http_parser *p, const char *at, std::size_t n) {
    stateOf(p).head.target.append(at, n);
    return 0;
}
int onHeaderField(http_parser *p, const char *at, std::size_t n) {
    JoyentState &s = stateOf(p);
    // A new pair is opened when there is no header yet or the previous piece was a value.
    // Otherwise the name continues: pieces "Ho" then "st" give "Host", while value "x" followed by
    // field "A" starts a second pair.
    if (s.head.headers.empty() || s.inValue) s.head.headers.emplace_back();
    s.inValue = false;
    s.head.headers.back().first.append(at, n);
    return 0;
}
int onHeaderValue(http_parser *p, const char *at, std::size_t n) {
    JoyentState &s = stateOf(p);
    s.inValue = true;
    // back() exists here because a value's pieces come after its field name.
    s.head.headers.back().second.append(at, n);
    return 0;
}
int onHeadersComplete(http_parser *p) {
    JoyentState &s = stateOf(p);
    // The method name comes from the parser's numeric code at the end of the head; no callback
    // delivers it as text.
    s.head.method = http_method_str(static_cast<http_method>(p->method));
    s.head.keepAlive = http_should_keep_alive(p) != 0;
    return 0;
}
int onBody(http_parser *p, const char *, std::size_t n) {
    stateOf(p).head.bodyBytes += n;
    return 0;
}
int onMessageComplete(http_parser *p) {
    stateOf(p).head.done = true;
    // The paused state is cleared by the http_parser_init in the next parseJoyent call.
    http_parser_pause(p, 1);  // one message per call, as the engine serves them
    return 0;
}

const http_parser_settings &joyentSettings() {
    // Initialised once on first use; any callback not assigned here stays null after
    // settings_init.
    static const http_parser_settings settings = [] {
        http_parser_settings s;
        http_parser_settings_init(&s);
        s.on_url = onUrl;
        s.on_header_field = onHeaderField;
        s.on_header_value = onHeaderValue;
        s.on_headers_complete = onHeadersComplete;
        s.on_body = onBody;
        s.on_message_complete = onMessageComplete;
        return s;
    }();
    return settings;
}

bool parseJoyent(http_parser &parser, const std::string &bytes, Head &out) {
    JoyentState state;
    // Re-initialising resets the pause and all state left by the previous message before `data` is
    // pointed at this call's local state.
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &state;
    http_parser_execute(&parser, &joyentSettings(), bytes.data(), bytes.size());
    // The return value of execute is not checked; success rests on `done` alone, which stays false
    // when parsing stops early.
    if (!state.head.done) return false;
    out = std::move(state.head);
    return true;
}

// --- the benchmarks ---------------------------------------------------------

// Both parsers must agree on what they read, or the figures mean nothing.
bool sameResult(int which, const Head &a, const Head &b, benchmark::State &state) {
    // Headers are compared as ordered name/value pairs, so both parsers must report fields in the
    // same order and with the same letter case.
    if (a.method != b.method || a.target != b.target || a.headers != b.headers || a.keepAlive != b.keepAlive ||
        a.bodyBytes != b.bodyBytes) {
        state.SkipWithError(("the parsers disagree on request " + std::to_string(which)).c_str());
        return false;
    }
    return true;
}

bool checkedReference(int which, benchmark::State &state) {
    Head beast, joyent;
    // A fresh http_parser on the stack, initialised inside parseJoyent.
    http_parser p;
    if (!parseBeast(request(which), beast) || !parseJoyent(p, request(which), joyent)) {
        state.SkipWithError("a parser rejected the request");
        return false;
    }
    return sameResult(which, beast, joyent, state);
}

void BM_Beast(benchmark::State &state) {
    int which = static_cast<int>(state.range(0));
    // The check runs once, before timing starts. On a rejection or disagreement the run is marked
    // skipped and the loop never runs.
    if (!checkedReference(which, state)) return;
    const std::string &bytes = request(which);
    // A single Head is reused: each parse moves a new one into it, and DoNotOptimize keeps the
    // result from being discarded.
    Head head;
    for (auto _ : state) {
        bool ok = parseBeast(bytes, head);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(head);
    }
    // Items are requests and bytes are whole request bytes, so Arg(2) counts its 4096-byte body
    // plus the head on each iteration.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_HttpParser(benchmark::State &state) {
    int which = static_cast<int>(state.range(0));
    if (!checkedReference(which, state)) return;
    const std::string &bytes = request(which);
    http_parser parser;
    Head head;
    for (auto _ : state) {
        bool ok = parseJoyent(parser, bytes, head);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(head);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// Argument: 0 the wrk GET head, 1 a browser GET with ten headers, 2 a 4 KiB POST.
BENCHMARK(BM_Beast)->Arg(0)->Arg(1)->Arg(2);
// Uses the same arguments as BM_Beast so the rows for each request line up.
BENCHMARK(BM_HttpParser)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
