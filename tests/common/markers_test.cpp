#include "common/markers.h"

#include <gtest/gtest.h>

namespace raven {
namespace {

const std::string kQuote(kQuotePlaceholder);

TEST(TextBetween, FindsTheTextBetweenMarkers) {
    struct Case { std::string text, start, end; std::size_t pos; bool ignoreCase; std::string want; };
    const Case cases[] = {
        {"a\"b\"c", kQuote, kQuote, 1, false, "b"},
        {"<x>1</x><x>2</x>", "<x>", "</x>", 1, false, "1"},
        {"<x>1</x><x>2</x>", "<x>", "</x>", 2, false, "2"},   // search starts past the first
        {"abc", "zz", "c", 1, false, "", },                   // missing start marker
        {"abc", "zz", "", 1, false, ""},
        {"abc", "a", "zz", 1, false, ""},                     // missing end marker
        {"<B>x</b>", "<b>", "</B>", 1, true, "x"},
        {"<B>x</b>", "<b>", "</b>", 1, false, ""},
        {"ab", "a", "b", 9, false, ""},                       // start beyond the text
        {"id=\"42\"", "id=" + kQuote, kQuote, 1, false, "42"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(textBetween(c.text, c.start, c.end, c.pos, c.ignoreCase), c.want) << c.text << " " << c.start;
}

TEST(HeaderValue, TrimsAsciiAndFullWidthSpaces) {
    EXPECT_EQ(headerValue("Location:  /x"), "/x");
    EXPECT_EQ(headerValue("no colon here"), "");
    EXPECT_EQ(headerValue("Host: a:8080 "), "a:8080");
    EXPECT_EQ(headerValue("K:\xA1\xA1v\xA1\xA1"), "v");
    EXPECT_EQ(headerValue("K:\tv"), "\tv");  // a tab is not a space
    // B0 A1 + A1 C0 are two characters whose middle bytes look like a full-width blank.
    EXPECT_EQ(headerValue("K:\xB0\xA1\xA1\xC0"), "\xB0\xA1\xA1\xC0");
}

TEST(UrlSplitting, HostPortAndPath) {
    struct Case { const char *url; const char *host; int port; const char *path; };
    const Case cases[] = {
        {"HTTP://HostA:8080/Path?q=1", "hosta", 8080, "/Path?q=1"},
        {"https://example.com", "example.com", 443, "/"},
        {"example.com", "example.com", 80, "/"},
        {"example.com/a/B", "example.com", 80, "/a/B"},
        {"http://10.0.0.1:81", "10.0.0.1", 81, "/"},
        {"HTTPS://Secure.Example:8443/X", "secure.example", 8443, "/X"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(urlHost(c.url), c.host) << c.url;
        EXPECT_EQ(urlPort(c.url), c.port) << c.url;
        EXPECT_EQ(urlPath(c.url), c.path) << c.url;
    }
    EXPECT_EQ(urlHost("HTTP://HostA:8080/p", true), "hosta:8080");
}

TEST(AsciiLower, LeavesGbkTrailBytesAlone) {
    // 5A is 'Z' on its own but the trail byte of the pair 81 5A.
    EXPECT_EQ(asciiLower("AB\x81\x5A" "C"), "ab\x81\x5A" "c");
}

TEST(MergeCookies, NewWinsDeletedDropsRepeatsGo) {
    struct Case { std::string old, fresh, want; };
    const Case cases[] = {
        {"a=1; c=3", "a=9; c=deleted", "a=9"},
        {"a=1; a=2", "", "a=1"},
        {"x=1", "y=2", "y=2; x=1"},
        {"", "", ""},
        {"s = 1 ;t=2", "", "s=1; t=2"},        // spaces removed
        {"flag; flag", "", "flag"},            // items without '=' are named by themselves
    };
    for (const Case &c : cases) {
        std::string old = c.old;
        EXPECT_EQ(mergeCookies(old, c.fresh), c.want) << c.old << " + " << c.fresh;
        EXPECT_EQ(old, c.want);
    }
}

}  // namespace
}  // namespace raven
