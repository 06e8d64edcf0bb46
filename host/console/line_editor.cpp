#include "host/console/line_editor.h"

namespace raven {

void LineEditor::insert(wchar_t c) { text_.insert(cursor_++, 1, c); }

void LineEditor::backspace() {
    if (cursor_ == 0) return;
    text_.erase(--cursor_, 1);
}

void LineEditor::erase() {
    if (cursor_ < text_.size()) text_.erase(cursor_, 1);
}

void LineEditor::left() {
    if (cursor_ > 0) --cursor_;
}

void LineEditor::right() {
    if (cursor_ < text_.size()) ++cursor_;
}

void LineEditor::home() { cursor_ = 0; }

void LineEditor::end() { cursor_ = text_.size(); }

void LineEditor::clear() {
    text_.clear();
    cursor_ = 0;
}

void LineEditor::show(const std::wstring &line) {
    text_ = line;
    cursor_ = text_.size();
}

void LineEditor::older() {
    if (historyPos_ == 0) return;
    if (historyPos_ == history_.size()) draft_ = text_;
    show(history_[--historyPos_]);
}

void LineEditor::newer() {
    if (historyPos_ >= history_.size()) return;
    ++historyPos_;
    show(historyPos_ == history_.size() ? draft_ : history_[historyPos_]);
}

std::wstring LineEditor::take() {
    std::wstring line = std::move(text_);
    clear();
    if (!line.empty() && (history_.empty() || history_.back() != line)) {
        history_.push_back(line);
        if (history_.size() > kHistoryLimit) history_.erase(history_.begin());
    }
    historyPos_ = history_.size();
    draft_.clear();
    return line;
}

}  // namespace raven
