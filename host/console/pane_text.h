// The text of the full-screen console's pane: styled lines, wrapped to the
// terminal's width when shown, scrolled in display rows from the end.
// Owned by the console thread; no locking.
#pragma once

#include "host/log/text_style.h"

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace raven {

class PaneText {
public:
    struct Row {
        StyleIndex style;
        std::wstring_view text;  // valid until the pane changes
    };

    PaneText();  // the pane starts with one line break, as the console always has

    // '\n' starts a new line, '\r' is dropped; other control characters (C0,
    // DEL, C1) are shown as blanks. A line takes the style of the first text added to it.
    void append(StyleIndex style, std::wstring_view text);
    void replaceAll(std::wstring_view text);

    // The height rows (or fewer) that end scrollBack display rows above the
    // end, in top-to-bottom order, each at most width columns wide.
    std::vector<Row> visibleRows(int width, int height, int scrollBack) const;
    // All display rows at this width (for limiting the scroll).
    int totalRows(int width) const;
    std::size_t lineCount() const { return lines_.size(); }

private:
    struct Line {
        StyleIndex style = StyleIndex::White;
        std::wstring text;
    };
    // Start offsets of the display rows of one line.
    static std::vector<std::size_t> rowStarts(const std::wstring &text, int width);

    std::deque<Line> lines_;  // never empty: the last line is the one being written
};

// Columns a character takes on the terminal (0 for combining marks).
int columnWidth(wchar_t c);

}  // namespace raven
