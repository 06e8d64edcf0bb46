#include "host/console/pane_text.h"

#include <algorithm>
#include <cwchar>

namespace raven {

int columnWidth(wchar_t c) {
    int w = ::wcwidth(c);
    return w < 0 ? 1 : w;
}

PaneText::PaneText() { replaceAll(L"\n"); }

void PaneText::append(StyleIndex style, std::wstring_view text) {
    for (wchar_t c : text) {
        if (c == L'\r') continue;
        if (c == L'\n') {
            lines_.emplace_back();
            continue;
        }
        Line &line = lines_.back();
        if (line.text.empty()) line.style = style;
        line.text += (c < 0x20 || (c >= 0x7F && c <= 0x9F)) ? L' ' : c;
    }
}

void PaneText::replaceAll(std::wstring_view text) {
    lines_.clear();
    lines_.emplace_back();
    append(StyleIndex::White, text);
}

std::vector<std::size_t> PaneText::rowStarts(const std::wstring &text, int width) {
    std::vector<std::size_t> starts{0};
    int column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int w = columnWidth(text[i]);
        if (column + w > width && column > 0) {
            starts.push_back(i);
            column = 0;
        }
        column += w;
    }
    return starts;
}

std::vector<PaneText::Row> PaneText::visibleRows(int width, int height, int scrollBack) const {
    std::vector<Row> rows;
    if (width <= 0 || height <= 0) return rows;
    int skip = std::max(scrollBack, 0);
    // Walk from the end so the cost follows the rows shown, not the pane's size.
    for (auto it = lines_.rbegin(); it != lines_.rend() && static_cast<int>(rows.size()) < height; ++it) {
        std::vector<std::size_t> starts = rowStarts(it->text, width);
        for (std::size_t r = starts.size(); r-- > 0 && static_cast<int>(rows.size()) < height;) {
            if (skip > 0) {
                --skip;
                continue;
            }
            std::size_t end = r + 1 < starts.size() ? starts[r + 1] : it->text.size();
            rows.push_back({it->style, std::wstring_view(it->text).substr(starts[r], end - starts[r])});
        }
    }
    std::reverse(rows.begin(), rows.end());
    return rows;
}

int PaneText::totalRows(int width) const {
    if (width <= 0) return 0;
    int total = 0;
    for (const Line &line : lines_) total += static_cast<int>(rowStarts(line.text, width).size());
    return total;
}

}  // namespace raven
