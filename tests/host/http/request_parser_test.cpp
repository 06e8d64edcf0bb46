// Request framing: a head whose body length is in doubt is refused before it
// is handed on, so its body can never be read as a request of its own.
#include "host/http/request_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace raven {
namespace {

// The heads and bodies one connection's bytes make, and how the reading ended.
struct Reading final : RequestSink {
    std::vector<std::string> paths;
    std::vector<std::string> bodies;
    RequestParser::Status last = RequestParser::Status::NeedMore;
    std::string errorText;

    void onRequestHead(const RequestHead &head) override {
        paths.push_back(head.path);
        bodies.emplace_back();
    }
    void onRequestBody(std::string_view piece) override { bodies.back().append(piece); }
};

// Reads all of `bytes` the way a connection does: a fresh parser for each
// request, the rest offered again, stopping at the first refusal.
Reading readAll(std::string_view bytes) {
    Reading out;
    while (!bytes.empty()) {
        RequestParser parser(out, 65536, 65536);
        std::size_t used = 0;
        do {
            out.last = parser.feed(bytes, used);
            bytes.remove_prefix(used);
        } while (out.last == RequestParser::Status::NeedMore && used > 0 && !bytes.empty());
        if (out.last != RequestParser::Status::Complete) {
            out.errorText = parser.errorText();
            break;
        }
    }
    return out;
}

// The request that follows: smuggled when the first one's body is taken for none.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";

std::string post(const std::string &fields, const std::string &body = "", const std::string &version = "HTTP/1.1") {
    return "POST /first " + version + "\r\nHost: x\r\n" + fields + "\r\n" + body + kSmuggled;
}

TEST(RequestParserFraming, DoubtfulBodyLengthIsRefusedBeforeTheHeadGoesOn) {
    struct Case {
        const char *name;
        std::string request;
        const char *why;  // our refusal's text; null where Beast refuses in words of its own
    };
    const std::string n = std::to_string(kSmuggled.size());
    const char *coding = "transfer coding other than chunked alone";
    const char *both = "Transfer-Encoding together with Content-Length";
    // Beast's wording differs between Boost versions ("bad Content-Length",
    // "multiple Content-Length"): that it refuses is what counts.
    const char *beast = nullptr;
    const Case cases[] = {
        {"gzip", post("Transfer-Encoding: gzip\r\n"), coding},
        {"identity", post("Transfer-Encoding: identity\r\n"), coding},
        {"chunked then identity", post("Transfer-Encoding: chunked, identity\r\n"), coding},
        {"xchunked", post("Transfer-Encoding: xchunked\r\n"), coding},
        {"chunked with a parameter", post("Transfer-Encoding: chunked;q=1\r\n", "0\r\n\r\n"), coding},
        {"gzip then chunked", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), coding},
        {"gzip and chunked in two fields", post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
         coding},
        {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"), coding},
        {"chunked in two fields", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
         beast},
        {"empty coding", post("Transfer-Encoding: \r\n"), coding},
        {"blank before the colon", post("Transfer-Encoding : chunked\r\n", "0\r\n\r\n"), beast},
        {"gzip with Content-Length", post("Transfer-Encoding: gzip\r\nContent-Length: 0\r\n"), both},
        {"Content-Length with gzip", post("Content-Length: 0\r\nTransfer-Encoding: gzip\r\n"), beast},
        {"chunked with Content-Length", post("Transfer-Encoding: chunked\r\nContent-Length: " + n + "\r\n", "0\r\n\r\n"),
         beast},
        {"Content-Length with chunked", post("Content-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
         beast},
        {"chunked in HTTP/1.0", post("Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", "0\r\n\r\n", "HTTP/1.0"),
         "Transfer-Encoding in an HTTP/1.0 request"},
        {"Content-Length values disagree", post("Content-Length: 0\r\nContent-Length: " + n + "\r\n"),
         beast},
        {"Content-Length list disagrees", post("Content-Length: 0, " + n + "\r\n"), beast},
    };
    for (const Case &k : cases) {
        Reading r = readAll(k.request);
        EXPECT_EQ(r.last, RequestParser::Status::Invalid) << k.name;
        EXPECT_TRUE(r.paths.empty()) << k.name << ": " << testing::PrintToString(r.paths);
        if (k.why)
            EXPECT_EQ(r.errorText, k.why) << k.name;
        else
            EXPECT_FALSE(r.errorText.empty()) << k.name;
    }
}

TEST(RequestParserFraming, ChunkedAloneAndAgreeingLengthsStillFrameTheBody) {
    struct Case {
        const char *name;
        std::string request;
        std::string body;
    };
    const Case cases[] = {
        {"chunked", post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), "abc"},
        {"Chunked, blanks and an empty element", post("Transfer-Encoding: , Chunked\t\r\n", "2\r\nde\r\n0\r\n\r\n"),
         "de"},
        {"chunked with a trailer", post("Transfer-Encoding: chunked\r\n", "1\r\nf\r\n0\r\nX-T: 1\r\n\r\n"), "f"},
        {"equal Content-Length values", post("Content-Length: 2\r\nContent-Length: 2, 2\r\n", "gh"), "gh"},
        {"no body", post(""), ""},
    };
    for (const Case &k : cases) {
        Reading r = readAll(k.request);
        EXPECT_EQ(r.last, RequestParser::Status::Complete) << k.name << ": " << r.errorText;
        EXPECT_EQ(r.paths, (std::vector<std::string>{"/first", "/smuggled"})) << k.name;
        ASSERT_EQ(r.bodies.size(), 2u) << k.name;
        EXPECT_EQ(r.bodies[0], k.body) << k.name;
    }
}

// A head (request line, headers, the blank line) of up to the limit is taken
// and one byte more is refused, however the bytes arrive: whole, in the read
// sizes of HTTP and HTTPS, or a few at a time.
TEST(RequestParserLimits, HeadIsBoundedByItsWholeLength) {
    constexpr std::size_t kLimit = 65536;
    const std::string start = "POST /first HTTP/1.1\r\n";
    // One long field, or many short ones: the line and the fields count together.
    auto oneField = [&](std::size_t size) {
        const std::string open = start + "X-Pad: ", close = "\r\nContent-Length: 2\r\n\r\n";
        return open + std::string(size - open.size() - close.size(), 'h') + close;
    };
    auto manyFields = [&](std::size_t size) {
        std::string head = start;
        while (head.size() + 40 < size) head += "A: b\r\n";
        const std::string close = "\r\nContent-Length: 2\r\n\r\n";
        return head + "B: " + std::string(size - head.size() - 3 - close.size(), 'c') + close;
    };
    for (auto make : {std::function<std::string(std::size_t)>(oneField), std::function<std::string(std::size_t)>(manyFields)})
        for (std::size_t piece : {std::size_t{1} << 20, std::size_t{16384}, std::size_t{1024}, std::size_t{7}})
            for (std::size_t size : {kLimit - 1, kLimit, kLimit + 1, kLimit + 40}) {
                const std::string head = make(size);
                ASSERT_EQ(head.size(), size);
                const std::string bytes = head + "ok";
                // As a connection reads: what the parser left is offered again with the next piece.
                Reading out;
                RequestParser parser(out, kLimit, 65536);
                std::string pending;
                std::size_t at = 0;
                RequestParser::Status status = RequestParser::Status::NeedMore;
                while (status == RequestParser::Status::NeedMore && at < bytes.size()) {
                    pending.append(bytes, at, piece);
                    at = std::min(bytes.size(), at + piece);
                    std::size_t used = 0;
                    do {
                        status = parser.feed(pending, used);
                        pending.erase(0, used);
                    } while (status == RequestParser::Status::NeedMore && used > 0 && !pending.empty());
                }
                const std::string trace = "head " + std::to_string(size) + " in pieces of " + std::to_string(piece);
                if (size <= kLimit) {
                    EXPECT_EQ(status, RequestParser::Status::Complete) << trace;
                    EXPECT_EQ(out.bodies, std::vector<std::string>{"ok"}) << trace;
                } else {
                    EXPECT_EQ(status, RequestParser::Status::HeadTooLarge) << trace;
                    EXPECT_TRUE(out.paths.empty()) << trace;
                }
            }
}

}  // namespace
}  // namespace raven
