// The C++ layer's pieces alone: header look-up, the answer's refusals, and
// the one answer a request gets when threads race to give it.
#include <ravenhost/plugin.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ravenhost {
namespace {

// One row of the look-up table: the header text, the name asked for, and the value expected, where
// nullopt means no line matches.
struct LookUpCase {
    std::string_view text;
    std::string_view name;
    std::optional<std::string_view> value;
};

TEST(HeaderValue, FindsTheFirstLineOfThatNameInAnyCase) {
    // The rows expect a whole-name match in any case on the first such line, with spaces round the
    // value trimmed: "X-TOKEN" finds "abc", not "second"; "X-Tokens" and "X-Token-Id" never match
    // "X-Token"; an empty value reads as "", and a line without a colon is no header.
    const LookUpCase cases[] = {
        {"Host:a\r\nX-Token: abc \r\nx-token:second", "X-TOKEN", "abc"},
        {"Host:a\r\nX-Token:abc", "host", "a"},
        {"X-Tokens:a", "X-Token", std::nullopt},
        {"X-Token-Id:a", "X-Token", std::nullopt},
        {"Content-Type:", "content-type", ""},
        {"no colon\r\nA:1", "no colon", std::nullopt},
        {"", "A", std::nullopt},
    };
    for (const LookUpCase &c : cases) EXPECT_EQ(headerValue(c.text, c.name), c.value) << c.text << " / " << c.name;
}

TEST(RequestView, ReadsNullsAsEmptyAndKeepsZeroBytesInTheBody) {
    const char body[] = {'a', '\0', 'b'};
    // The leading 1 is the HTTPS flag; the body holds a zero byte, so its length of 3 must be kept
    // rather than stopping at the NUL.
    Request request(1, 42, "10.0.0.1", "POST", "/p", nullptr, "A:1", body, 3);
    EXPECT_TRUE(request.https());
    EXPECT_EQ(request.connId(), 42);
    EXPECT_EQ(request.referer(), "");
    EXPECT_EQ(request.header("a"), "1");
    EXPECT_EQ(request.body().text(), std::string_view(body, 3));

    // A negative body length of -5 must give an empty body, and a null client address must read as
    // "".
    Request noBody(0, 1, nullptr, "GET", "/", "", "", body, -5);
    EXPECT_TRUE(noBody.body().empty());
    EXPECT_EQ(noBody.clientAddress(), "");
}

struct HeaderCase {
    std::string_view name;
    std::string_view value;
    bool accepted;
};

TEST(AnswerHeaders, RefusesWhatWouldSplitTheHeaderText) {
    using namespace std::string_view_literals;
    // A tab or an empty value passes; an empty name, a name with a space, colon or line break, and
    // a value with CR, LF, NUL or the escape byte are refused, since each could break the header
    // text; the sv literal keeps its NUL inside the view.
    const HeaderCase cases[] = {
        {"X-A", "1", true},
        {"X-A", "a\tb", true},
        {"X-A", "", true},
        {"", "1", false},
        {"X A", "1", false},
        {"X:A", "1", false},
        {"X-A", "a\r\nX-B: 2", false},
        {"X-A", "a\nb", false},
        {"X-A", "a\0b"sv, false},
        {"X-A", "a\x1b" "b", false},
        {"X-A\n", "1", false},
    };
    for (const HeaderCase &c : cases) {
        // A fresh Answer for each row, so an earlier accepted header cannot affect the next row.
        Answer answer;
        if (c.accepted)
            EXPECT_NO_THROW(answer.header(c.name, c.value)) << c.name << " / " << c.value;
        else
            EXPECT_THROW(answer.header(c.name, c.value), std::invalid_argument) << c.name << " / " << c.value;
    }
}

TEST(AnswerHeaders, JoinsNameAndValueLinesWithCrLf) {
    // Status 404 is expected to bring the reason "Not Found" with it.
    Answer answer(404);
    answer.header("A", "1").header("B", "two words");
    EXPECT_EQ(answer.headerText(), "A:1\r\nB:two words");
    EXPECT_EQ(answer.reason(), "Not Found");
    answer.file("/f");
    answer.body("b");
    EXPECT_FALSE(answer.isFile());  // the last of body and file counts
}

// Host services that count what reaches them.
std::atomic<int> sends{0};
std::atomic<int> refusals{0};
void countSend(int32_t, intptr_t, int32_t, const char *, const char *, const void *, intptr_t) { ++sends; }
// Counts only debug-only lines (debugOnly == 1) that report a refused second answer.
void countLog(const char *, const char *content, const char *, int32_t debugOnly) {
    if (std::string_view(content).find("second answer refused") != std::string_view::npos && debugOnly == 1) ++refusals;
}

TEST(ResponderOnce, OfRacingSendersExactlyOneReachesTheHost) {
    sends = 0;
    refusals = 0;
    Responder responder(Host(countLog, countSend, nullptr), "Test", 0, 7);
    constexpr int kThreads = 8;
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    // Each thread captures its own copy of responder, so the copies must share one answered state
    // for a single send to win.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([responder, &won] {
            if (responder.send(Answer(200).body("x"))) ++won;
        });
    for (std::thread &t : threads) t.join();
    // Of 8 racing threads one wins and sends once, and the other 7 each log one refusal.
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(sends.load(), 1);
    EXPECT_EQ(refusals.load(), kThreads - 1);
    EXPECT_TRUE(responder.answered());
    EXPECT_FALSE(responder.fail());  // the edge's 500 does not follow an answer
    // Checking sends again shows that fail() after an answer reached the host with nothing more.
    EXPECT_EQ(sends.load(), 1);
}

TEST(ResponderOnce, AFileWithoutTheFileServiceIsNotSentAndLeavesTheRequestOpen) {
    sends = 0;
    // The file service is null, so the file answer fails without using up the request's one
    // answer, and the later plain send is the only one sent.
    Responder responder(Host(countLog, countSend, nullptr), "Test", 0, 8);
    EXPECT_FALSE(responder.send(Answer(200).file("/f")));
    EXPECT_FALSE(responder.answered());
    EXPECT_TRUE(responder.send(Answer(200)));
    EXPECT_EQ(sends.load(), 1);
}

}  // namespace
}  // namespace ravenhost
