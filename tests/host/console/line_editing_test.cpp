/*
 * Tests the full-screen console's parts and its command line. PaneText holds styled lines and cuts
 * them into display rows by column width, for a given width, height and scroll offset. LineEditor
 * keeps one input line with a cursor and a history of taken lines. parseHostOptions turns
 * arguments into HostOptions, with a non-empty error on refusal. Column widths depend on the
 * C.UTF-8 locale set in SetUp.
 */
#include "host/console/host_options.h"
#include "host/console/line_editor.h"
#include "host/console/pane_text.h"

#include <gtest/gtest.h>

#include <clocale>

namespace raven {
namespace {

class PaneTextTest : public ::testing::Test {
protected:
    // Widths of wide characters come from the locale: without it every check below means nothing.
    void SetUp() override { ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr) << "no C.UTF-8 locale"; }
    // Drops each row's style so that row texts can be compared as one vector.
    static std::vector<std::wstring> texts(const std::vector<PaneText::Row> &rows) {
        std::vector<std::wstring> out;
        for (const auto &r : rows) out.emplace_back(r.text);
        return out;
    }
};

TEST_F(PaneTextTest, LinesSplitAtBreaksAndKeepTheirStyle) {
    PaneText pane;  // starts as one line break: an empty line, then the open line
    pane.append(StyleIndex::Red, L"0.[sys] a\r\n\r\n");
    pane.append(StyleIndex::Green, L"1.[sys] b\r\n\r\n");
    auto rows = pane.visibleRows(40, 10, 0);
    // Each "\r\n" ends a line, so each appended text leaves an empty line after it. With the
    // starting empty line and the final open line, that makes six rows.
    ASSERT_EQ(texts(rows), (std::vector<std::wstring>{L"", L"0.[sys] a", L"", L"1.[sys] b", L"", L""}));
    EXPECT_EQ(rows[1].style, StyleIndex::Red);
    EXPECT_EQ(rows[3].style, StyleIndex::Green);
}

TEST_F(PaneTextTest, WideCharactersWrapByColumns) {
    PaneText pane;
    // Clears the starting empty line so only the appended text forms rows.
    pane.replaceAll(L"");
    pane.append(StyleIndex::White, L"ab\u8BF7\u8F93\u5165");  // 2 + 3 * 2 columns
    // At width 5, "ab" and one wide character take 4 columns, and a second would take 6, so it
    // wraps. At width 3, each wide character needs a row of its own.
    EXPECT_EQ(texts(pane.visibleRows(5, 5, 0)), (std::vector<std::wstring>{L"ab\u8BF7", L"\u8F93\u5165"}));
    EXPECT_EQ(pane.totalRows(5), 2);
    EXPECT_EQ(texts(pane.visibleRows(3, 5, 0)), (std::vector<std::wstring>{L"ab", L"\u8BF7", L"\u8F93", L"\u5165"}));
}

TEST_F(PaneTextTest, ScrollingCountsDisplayRowsFromTheEnd) {
    PaneText pane;
    pane.replaceAll(L"");
    for (int i = 0; i < 6; ++i) pane.append(StyleIndex::White, std::to_wstring(i) + L"\n");
    // Lines "0".."5" and the open empty line.
    EXPECT_EQ(texts(pane.visibleRows(10, 3, 0)), (std::vector<std::wstring>{L"4", L"5", L""}));
    // Offset 2 moves the bottom row from row 6 to row 4, showing rows 2 to 4.
    EXPECT_EQ(texts(pane.visibleRows(10, 3, 2)), (std::vector<std::wstring>{L"2", L"3", L"4"}));
    // Offset 6 puts the bottom at row 0, and nothing lies above it, so one row is shown.
    EXPECT_EQ(texts(pane.visibleRows(10, 3, 6)), (std::vector<std::wstring>{L"0"}));
    // Width 0 yields no rows at all.
    EXPECT_TRUE(pane.visibleRows(0, 3, 0).empty());
}

TEST_F(PaneTextTest, ReplaceDropsEverythingAndControlsBecomeBlanks) {
    PaneText pane;
    for (int i = 0; i < 100; ++i) pane.append(StyleIndex::White, L"x\n");
    pane.replaceAll(L"\r\nnotice\tend\r\n");
    // The hundred earlier lines are gone. The two breaks give three lines, and the tab is shown as
    // a blank.
    EXPECT_EQ(pane.lineCount(), 3u);
    EXPECT_EQ(texts(pane.visibleRows(20, 5, 0)), (std::vector<std::wstring>{L"", L"notice end", L""}));
}

TEST(LineEditor, EditsAtTheCursorAndRemembersLines) {
    LineEditor e;
    for (wchar_t c : std::wstring(L"sys order")) e.insert(c);
    e.home();
    e.erase();
    e.insert(L'S');
    e.end();
    e.backspace();
    // erase at home removed the leading "s". backspace at the end removed the last "r".
    EXPECT_EQ(e.text(), L"Sys orde");
    e.left();
    e.left();
    e.insert(L'_');
    EXPECT_EQ(e.text(), L"Sys or_de");
    // take returns the line, empties the editor and keeps the line in history.
    EXPECT_EQ(e.take(), L"Sys or_de");
    EXPECT_EQ(e.text(), L"");

    e.insert(L'b');
    EXPECT_EQ(e.take(), L"b");
    EXPECT_EQ(e.take(), L"");  // empty lines are not remembered
    e.insert(L'd');            // a draft
    // The draft "d" is set aside. older steps to the newest entry first and stops at the oldest.
    e.older();
    EXPECT_EQ(e.text(), L"b");
    e.older();
    EXPECT_EQ(e.text(), L"Sys or_de");
    e.older();
    EXPECT_EQ(e.text(), L"Sys or_de");
    e.newer();
    e.newer();
    // Stepping newer past the newest entry brings the draft back, with the cursor at its end.
    EXPECT_EQ(e.text(), L"d");
    EXPECT_EQ(e.cursor(), 1u);
}

TEST(HostOptions, CommandLine) {
    struct Case {
        std::vector<const char *> args;
        bool ok;
        ConsoleMode mode;
        const char *runDir;
    };
    const Case cases[] = {
        {{"ravenhost"}, true, ConsoleMode::Automatic, nullptr},
        {{"ravenhost", "--console", "plain", "--run-dir", "/tmp/x"}, true, ConsoleMode::Plain, "/tmp/x"},
        {{"ravenhost", "--console=tui", "--run-dir=d"}, true, ConsoleMode::FullScreen, "d"},
        {{"ravenhost", "--console", "gui"}, false, ConsoleMode::Automatic, nullptr},
        {{"ravenhost", "--console"}, false, ConsoleMode::Automatic, nullptr},
        {{"ravenhost", "--run-dir"}, false, ConsoleMode::Automatic, nullptr},
        {{"ravenhost", "--bogus"}, false, ConsoleMode::Automatic, nullptr},
    };
    for (const Case &c : cases) {
        // A value may follow its option as the next argument or after "=". An option missing its
        // value is refused.
        HostOptions o = parseHostOptions(static_cast<int>(c.args.size()), c.args.data());
        EXPECT_EQ(o.error.empty(), c.ok) << c.args.back();
        if (!c.ok) continue;
        EXPECT_EQ(o.console, c.mode);
        EXPECT_EQ(o.runDir.has_value(), c.runDir != nullptr);
        if (c.runDir) {
            EXPECT_EQ(*o.runDir, c.runDir);
        }
    }
    const char *help[] = {"ravenhost", "--help", "--version"};
    // "--help" and "--version" can be given together, and both flags are set.
    HostOptions o = parseHostOptions(3, help);
    EXPECT_TRUE(o.help);
    EXPECT_TRUE(o.version);
}

}  // namespace
}  // namespace raven
