// An exchange's HTTP/1.1 answer read back for a stream: what HTTP/2 may not
// carry is dropped, names go lower case, the body starts after the head.
#include "host/http/h2_answer.h"

#include <gtest/gtest.h>

namespace raven::engine {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The head holds both the fields an HTTP/2 stream may carry and the ones it may not, so one parse
// shows what is kept, how names and values are normalised, and where the body starts.
TEST(Http1AnswerForAStream, KeepsTheFieldsAStreamMayCarryInLowerCase) {
    const std::string bytes =
        "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
        "Transfer-Encoding: chunked\r\nUpgrade: websocket\r\nProxy-Connection: close\r\nTE: trailers\r\n"
        "X-Custom:  padded value \t\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 4\r\n\r\nbody";
    H2AnswerHead head;
    ASSERT_TRUE(readHttp1Answer(bytes, head));
    EXPECT_EQ(head.status, 201);
    // Connection, Keep-Alive, Transfer-Encoding, Upgrade, Proxy-Connection and TE are expected
    // gone; the custom value loses its surrounding spaces and tab, and the two Set-Cookie fields
    // stay separate and in order.
    EXPECT_EQ(head.fields, (Fields{{"content-type", "text/plain"},
                                   {"x-custom", "padded value"},
                                   {"set-cookie", "a=1"},
                                   {"set-cookie", "b=2"},
                                   {"content-length", "4"}}));
    // bodyAt is the index just past the blank line that ends the head, so the substring is exactly
    // the four body bytes.
    EXPECT_EQ(bytes.substr(head.bodyAt), "body");
}

TEST(Http1AnswerForAStream, RefusesWhatIsNoWholeAnswerHead) {
    H2AnswerHead head;
    // Each is refused: empty input, a head without its closing blank line, a status with a
    // non-digit, another protocol name, and no space before the status.
    for (const char *bytes : {"", "HTTP/1.1 200 OK\r\nNo-End: yet\r\n", "HTTP/1.1 2x0 OK\r\n\r\n",
                              "SPDY/3.1 200 OK\r\n\r\n", "HTTP/1.1200 OK\r\n\r\n"})
        EXPECT_FALSE(readHttp1Answer(bytes, head)) << bytes;
    // A status line with no fields still counts as a whole head.
    ASSERT_TRUE(readHttp1Answer("HTTP/1.0 404 Not Found\r\n\r\n", head));
    EXPECT_EQ(head.status, 404);
    EXPECT_TRUE(head.fields.empty());
}

}  // namespace
}  // namespace raven::engine
