/*
 * Tests the console order line through ConsoleFixture, whose view_ records each appended entry
 * with its category, content and style index. Each line run by runCommandLine is first echoed as
 * an "input" entry, so a reply is always at least one entry further on. Orders must match word for
 * word. splitCommandWords decides what those words are. The state report lists the plug-in
 * folder's .so files by name.
 */
#include "host/console/commands.h"

#include "common/gbk_text.h"
#include "host/console/command_words.h"
#include "host/console/server_commands.h"
#include "tests/host/log/console_fixture.h"

#include <filesystem>

namespace raven {
namespace {

using test::ConsoleFixture;

// Each single blank ends a word, so two blanks leave an empty word between them and a leading
// blank gives an empty first word. One trailing blank adds nothing, while two add one empty last
// word.
TEST(CommandWords, SplitAtEverySingleBlank) {
    struct Case {
        std::string_view line;
        std::vector<std::string_view> words;
    };
    const Case cases[] = {
        {"", {}},
        {"sys order", {"sys", "order"}},
        {"plug  load Linkwisp", {"plug", "", "load", "Linkwisp"}},
        {"plug load Linkwisp ", {"plug", "load", "Linkwisp"}},
        {"plug load Linkwisp  ", {"plug", "load", "Linkwisp", ""}},
        {" sys", {"", "sys"}},
        {" ", {""}},
        {"hello", {"hello"}},
    };
    for (const Case &c : cases) EXPECT_EQ(splitCommandWords(c.line), c.words) << '"' << c.line << '"';
    // firstWord on an empty word list gives an empty string rather than failing.
    EXPECT_EQ(firstWord(splitCommandWords("")), "");
}

class CommandTest : public ConsoleFixture {};

TEST_F(CommandTest, EveryLineIsEchoedInGreen) {
    runCommandLine("hello there");
    runCommandLine("");
    // An empty line is echoed too, so two lines give exactly two entries.
    ASSERT_EQ(view_.appended.size(), 2u);
    EXPECT_EQ(view_.category(0), "input");
    EXPECT_EQ(view_.content(0), "input >> hello there");
    EXPECT_EQ(view_.appended[0].index, StyleIndex::Green);
    EXPECT_EQ(view_.content(1), "input >> ");
}

TEST_F(CommandTest, SysOrderPrintsTheOrderList) {
    // Entry 0 is the echo, so the order list is entry 1.
    runCommandLine("sys order");
    ASSERT_EQ(view_.appended.size(), 2u);
    EXPECT_EQ(view_.category(1), "sys");
    EXPECT_EQ(view_.appended[1].index, StyleIndex::Yellow);
    EXPECT_EQ(view_.content(1),
              std::string("order list") + kGbkColon +
                  "\r\n\r\nsys order\r\nsys debug on\r\nsys debug off\r\nserver state\r\nserver run\r\n"
                  "server stop\r\nplug load [name]\r\nplug free [name]\r\nplug run [name]\r\nplug stop [name]\r\n"
                  "plug set [name]\r\nplug reload [name]");
}

TEST_F(CommandTest, SysDebugSwitchesDebugLines) {
    runCommandLine("sys debug on");
    EXPECT_EQ(hostState().debugSwitch, 1);
    EXPECT_EQ(view_.content(1), "debug message open.");
    EXPECT_EQ(view_.appended[1].index, StyleIndex::Yellow);
    // The last argument marks a debug line, which is shown only while debugSwitch is 1.
    consoleLog("x", "debug line", "", true);
    EXPECT_EQ(view_.content(2), "debug line");

    runCommandLine("sys debug off");
    EXPECT_EQ(hostState().debugSwitch, 0);
    // Entries 0 to 2 come before this: echo, reply and debug line. "sys debug off" then adds its
    // echo at 3 and its reply at 4.
    EXPECT_EQ(view_.content(4), "debug message close.");
    consoleLog("x", "hidden", "", true);
    // With debug off, the debug line adds no entry, so the count stays at 5.
    EXPECT_EQ(view_.appended.size(), 5u);
}

TEST_F(CommandTest, WrongWordsAndCapitalsDoNothingBeyondTheEcho) {
    // Extra words, missing words, unknown words, capitals and double blanks all fail to match. A
    // double blank makes an empty word. Each of these lines adds only its echo.
    const char *lines[] = {"sys",        "sys order now", "sys debug",   "sys debug maybe", "sys  order",
                           "SYS ORDER",  "server",        "server nap",  "server state x",  "sys order  "};
    for (const char *line : lines) {
        std::size_t before = view_.appended.size();
        runCommandLine(line);
        EXPECT_EQ(view_.appended.size(), before + 1) << line;
    }
    EXPECT_EQ(hostState().debugSwitch, 0);
}

TEST_F(CommandTest, StateReportWithoutPlugins) {
    hostState().setHeartUrl("/api/this/heart");
    runCommandLine("server state");
    // The three entries are the echo, the state report and the metrics.
    ASSERT_EQ(view_.appended.size(), 3u);
    EXPECT_EQ(view_.category(1), "sys");
    EXPECT_EQ(view_.appended[1].index, StyleIndex::Yellow);
    EXPECT_EQ(view_.content(1),
              std::string("state") + kGbkColon + "\r\n\r\nserver running" + kGbkColon + "http(no),https(no).\r\n\r\n" +
                  "heart pack api url" + kGbkColon + "/api/this/heart\r\n\r\nplug running" + kGbkColon +
                  "\r\n\r\n\r\nexist plug list" + kGbkColon);
    // Then the metrics' headline figures, nothing counted yet.
    EXPECT_EQ(view_.category(2), "sys");
    const std::string head = std::string("metrics") + kGbkColon + "\r\nrequests" + kGbkColon + "http(0),https(0).\r\n";
    // rfind(head, 0) == 0 checks that the metrics text starts with head.
    EXPECT_EQ(view_.content(2).rfind(head, 0), 0u)
        << view_.content(2);
    const std::string relay = std::string("relay") + kGbkColon + "threads(0),busy(0),hand-offs(0),no-spare stalls(0).";
    EXPECT_NE(view_.content(2).find(relay), std::string::npos);
}

TEST_F(CommandTest, StateReportListsPluginFilesOnly) {
    // A folder named like a plug-in and a file without .so must both stay out of the list.
    std::filesystem::create_directories(dir_.file("plugins/Sub.so"));  // a folder is not a plug-in
    test::writeFile(dir_.file("plugins/Alpha.so"), "");
    test::writeFile(dir_.file("plugins/Beta.so"), "");
    test::writeFile(dir_.file("plugins/notes.txt"), "");
    std::string report = buildStateReport();
    // The 17 skips the heading's 15 characters and the two bytes this offset assumes for
    // kGbkColon.
    std::string tail = report.substr(report.rfind(std::string("exist plug list") + kGbkColon) + 17);
    // Names appear without .so, joined by the separator bytes. The directory order is not fixed,
    // so either order passes.
    EXPECT_TRUE(tail == "Alpha\xA1\xA2" "Beta" || tail == "Beta\xA1\xA2" "Alpha") << tail;
}

}  // namespace
}  // namespace raven
