/*
 * Tests the status-code reason table and the joining of header pairs into one block of text.
 */
#include "host/http/request_dispatch.h"
#include "host/http/responses.h"

#include <gtest/gtest.h>

namespace raven {
namespace {

TEST(StatusReason, TableAndUnknownCodes) {
    struct Case {
        int code;
        const char *reason;
    };
    // Codes missing from the table, such as 299 and 0, get "***"; a code past 65535 wraps to its
    // low 16 bits, so 65736 reads as 200.
    for (Case c : {Case{100, "Continue"}, Case{200, "OK"}, Case{302, "Move temporarily"}, Case{413, "Request Entity Too Large"},
                   Case{449, "Retry With"}, Case{511, "Network Authentication Required"},
                   Case{600, "Unparseable Response Headers"}, Case{299, "***"}, Case{0, "***"},
                   Case{65536 + 200, "OK"}})  // looked up as 16 bits
        EXPECT_EQ(statusReason(c.code), c.reason) << c.code;
}

TEST(BuildHeaderText, PairsJoinedWithoutTrailingLineEnd) {
    // Name and value are joined by a colon with no space, and pairs are split by CRLF.
    EXPECT_EQ(buildHeaderText({{"Host", "example"}, {"Accept", "*/*"}}), "Host:example\r\nAccept:*/*");
    EXPECT_EQ(buildHeaderText({}), "");
}

TEST(BuildHeaderText, BlankLinesBetweenHeadersRemoved) {
    // A value that carries a line end leaves a blank line behind.
    EXPECT_EQ(buildHeaderText({{"A", "1\r\n"}, {"B", "2"}}), "A:1\r\nB:2");
    // A line left holding only blanks and tabs is dropped as well.
    EXPECT_EQ(buildHeaderText({{"A", "1\r\n \t"}, {"B", "2"}}), "A:1\r\nB:2");
}

}  // namespace
}  // namespace raven
