// The full-screen console's input line: editing keys and a history of the
// lines entered. Owned by the console thread; no locking.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace raven {

class LineEditor {
public:
    void insert(wchar_t c);
    void backspace();
    void erase();  // the character under the cursor
    void left();
    void right();
    void home();
    void end();
    void clear();
    // Older and newer history entries; the line being typed is kept as a draft.
    void older();
    void newer();
    // The finished line: remembered in the history (when not empty) and cleared.
    std::wstring take();

    const std::wstring &text() const { return text_; }
    std::size_t cursor() const { return cursor_; }

    static constexpr std::size_t kHistoryLimit = 200;

private:
    void show(const std::wstring &line);

    std::wstring text_;
    std::size_t cursor_ = 0;
    std::vector<std::wstring> history_;  // oldest first
    std::size_t historyPos_ = 0;         // == history_.size() while on the draft
    std::wstring draft_;
};

}  // namespace raven
