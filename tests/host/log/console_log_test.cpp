/*
 * Drives consoleLog through the shared fixture and checks what reaches the recording pane and the
 * log file: the running number both carry, colour names, debug-only lines, the notice that
 * replaces a full pane, escaping of control bytes, and numbering under concurrent callers. Each
 * test starts from a fresh file, so the pane numbers begin at zero.
 */
#include "host/log/console_log.h"

#include "common/gbk_text.h"
#include "common/run_dir.h"
#include "host/log/console_view.h"
#include "host/log/host_state.h"
#include "tests/host/log/console_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace raven {
namespace {

using test::Recorder;

// consoleLog works on the process-wide state: each test gets a fresh log file.
class ConsoleLogTest : public test::ConsoleFixture {
protected:
    std::string logText() { return test::readFile(dir_.file("log/console.txt")); }
};

TEST_F(ConsoleLogTest, NumbersFromTheFileCountStartingAtZero) {
    for (int i = 0; i < 10; ++i) consoleLog("sys", "line" + std::to_string(i), "gray");
    ASSERT_EQ(view_.appended.size(), 10u);
    const std::string &first = view_.appended[0].text;
    EXPECT_EQ(first.rfind("0.[sys] line0      --< 20", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.size() - 4), "\r\n\r\n");
    // The entry is the prefix, a 19-character time stamp and two CRLF pairs; any change in stamp
    // width or line ending changes this length.
    EXPECT_EQ(first.size(), std::string("0.[sys] line0      --< ").size() + 19 + 4);
    EXPECT_EQ(view_.appended[9].text.rfind("9.[sys] line9", 0), 0u);
    EXPECT_EQ(logText().rfind("1\xD8\xAD", 0), 0u);  // the file numbers the same line 1
}

TEST_F(ConsoleLogTest, ColourNamesAreExact) {
    struct Case { const char *colour; StyleIndex want; };
    // Matching is case-sensitive: "Red" and the unknown "purple" fall back to White, as the empty
    // name does.
    const Case cases[] = {{"gray", StyleIndex::Gray}, {"Red", StyleIndex::White}, {"red", StyleIndex::Red},
                          {"", StyleIndex::White},    {"pink", StyleIndex::Pink}, {"blue", StyleIndex::Blue},
                          {"green", StyleIndex::Green}, {"yellow", StyleIndex::Yellow}, {"purple", StyleIndex::White}};
    for (const Case &c : cases) {
        consoleLog("sys", "x", c.colour);
        EXPECT_EQ(view_.appended.back().index, c.want) << c.colour;
    }
}

TEST_F(ConsoleLogTest, DebugOnlyLinesFollowTheSwitch) {
    consoleLog("sys", "a");
    // With debugSwitch at 0 a debug-only line reaches neither sink and takes no number, so "b" is
    // numbered 1 and paneLines counts only the two lines shown.
    consoleLog("sys", "hidden", "", true);
    consoleLog("sys", "b");
    ASSERT_EQ(view_.appended.size(), 2u);
    EXPECT_EQ(view_.appended[1].text.rfind("1.[sys] b", 0), 0u);
    EXPECT_EQ(logText().find("hidden"), std::string::npos);
    EXPECT_EQ(hostState().console.paneLines, 2);

    hostState().debugSwitch = 1;
    consoleLog("sys", "shown", "", true);
    EXPECT_EQ(view_.appended.back().text.rfind("2.[sys] shown", 0), 0u);
}

TEST_F(ConsoleLogTest, PaneIsReplacedByANoticeAtTheLimit) {
    for (int i = 0; i < kPaneLineLimit - 1; ++i) consoleLog("s", "c");
    EXPECT_EQ(view_.appended.size(), static_cast<std::size_t>(kPaneLineLimit - 1));
    EXPECT_TRUE(view_.replaced.empty());
    // The line that brings the pane to kPaneLineLimit is not appended: the pane is replaced by the
    // notice naming the file path, yet that line keeps its number, as the next entry shows.
    consoleLog("s", "c");
    ASSERT_EQ(view_.replaced.size(), 1u);
    EXPECT_TRUE(view_.appended.empty());
    const std::string dashes(44, '-');
    EXPECT_EQ(view_.replaced[0],
              "\r\n" + dashes +
                  std::string("\r\n\r\n\xB8\xFC\xB6\xE0\xC7\xEB\xB2\xE9\xBF\xB4\xC8\xD5\xD6\xBE\xCE\xC4\xBC\xFE") +
                  kGbkColon + dir_.file("log/console.txt") + "\r\n\r\n" + dashes + "\r\n\r\n\r\n");
    consoleLog("s", "next");
    EXPECT_EQ(view_.appended[0].text.rfind(std::to_string(kPaneLineLimit) + ".[s] next", 0), 0u);
}

// A posted page may hold terminal escapes: the pane and the file get the same
// escaped text, while the host's own line breaks stay as they are.
TEST_F(ConsoleLogTest, ControlCharactersReachNoSinkRaw) {
    consoleLog("Linkwisp/set\x1b",
               std::string("content(\x1b]2;owned\x07\x1b[2J\x7f),state") + kGbkColon + "\r\n\r\nrunning\rX", "pink");
    ASSERT_EQ(view_.appended.size(), 1u);
    // ESC, BEL and DEL become lowercase \x escapes, in the category too, and a lone CR becomes
    // \x0d, while each CRLF pair passes through unchanged.
    const std::string shown =
        std::string("content(\\x1b]2;owned\\x07\\x1b[2J\\x7f),state") + kGbkColon + "\r\n\r\nrunning\\x0dX";
    EXPECT_EQ(view_.appended[0].text.rfind("0.[Linkwisp/set\\x1b] " + shown + "      --< ", 0), 0u)
        << view_.appended[0].text;
    std::string file = logText();
    EXPECT_NE(file.find("\xD8\xADLinkwisp/set\\x1b\xD8\xAD" + shown + "\r\n"), std::string::npos) << file;
    for (char c : file + view_.appended[0].text) EXPECT_TRUE(c != '\x1b' && c != '\x07' && c != '\x7f');
}

// A lone C1 byte (not part of a GBK pair) reaches neither the file nor the
// pane raw: a terminal showing the file would act on it.
TEST_F(ConsoleLogTest, LoneC1BytesReachNoSinkRaw) {
    consoleLog("Linkwisp/set", "content(\x9b" "31mred\x9b\x40)", "pink");
    // The first lead byte is followed by '3', which cannot finish a GBK pair, so it is escaped;
    // the second is followed by a valid trail byte, and the two are kept as one character.
    const std::string shown = "content(\\x9b31mred\x9b\x40)";
    EXPECT_NE(view_.appended[0].text.find(shown), std::string::npos) << view_.appended[0].text;
    EXPECT_NE(logText().find(shown), std::string::npos) << logText();
}

TEST_F(ConsoleLogTest, LinesWithBreaksStayOneEntry) {
    consoleLog("sys", std::string("state") + kGbkColon + "\r\n\r\nserver running");
    ASSERT_EQ(view_.appended.size(), 1u);
    EXPECT_NE(view_.appended[0].text.find("\r\n\r\nserver running      --< "), std::string::npos);
    // The breaks inside the text add no file lines: the whole call counts as one.
    EXPECT_EQ(hostState().console.logFile.getLineCount(), 1);
}

TEST_F(ConsoleLogTest, ConcurrentCallsKeepFileAndPaneNumbersTogether) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) consoleLog("t" + std::to_string(t), "c");
        });
    for (auto &t : threads) t.join();
    ASSERT_EQ(view_.appended.size(), 800u);
    for (std::size_t i = 0; i < view_.appended.size(); ++i)
        ASSERT_EQ(view_.appended[i].text.rfind(std::to_string(i) + ".[t", 0), 0u) << i;
    EXPECT_EQ(hostState().console.logFile.getLineCount(), 800);
}

TEST(ConsoleLogWithoutFile, NumbersEveryLineMinusOne) {
    Recorder view;
    hostState().console.logFile.close();
    // The file is closed here, so no line count advances and the second line is still numbered -1.
    setConsoleView(&view);
    consoleLog("sys", "a");
    consoleLog("sys", "b");
    setConsoleView(nullptr);
    ASSERT_EQ(view.appended.size(), 2u);
    EXPECT_EQ(view.appended[1].text.rfind("-1.[sys] b", 0), 0u);
}

}  // namespace
}  // namespace raven
