/*
 * Runs the full-screen curses console: a pane of styled log lines above a one-line command prompt,
 * with an OK/Cancel dialog before closing. Any thread may call append or replaceAll; these only
 * queue GBK text under queueMutex_ and write the eventfd once per batch. The console thread's run
 * loop wakes on that fd, on stdin or on a signal, moves the queue into pane_ through drainQueue,
 * handles keys and redraws. Keys go to the input line or the scroll position, or to the dialog
 * while confirming_ is set; stop_ ends the loop. Pane and input text are kept as wide characters,
 * converted through UTF-8.
 */
#include "host/console/tui_console.h"

#ifndef NCURSES_WIDECHAR
// The wide-character curses calls used below, such as get_wch and mvaddnwstr, need this defined
// before curses.h is included.
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>

#include "common/encoding.h"
#include "common/gbk_text.h"
#include "host/console/commands.h"
#include "host/console/server_commands.h"
#include "host/console/terminal_colour.h"
#include "host/log/access_log.h"

#include <langinfo.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <cstring>

namespace raven {
namespace {

// " 请输入命令："
constexpr auto kInputLabelText = joinText(" \xC7\xEB\xCA\xE4\xC8\xEB\xC3\xFC\xC1\xEE", kGbkColon);
constexpr std::string_view kInputLabel = kInputLabelText.view();
constexpr std::string_view kCloseQuestion = "exit,sure? all server will be stop.";
constexpr std::string_view kCloseTitle = "sure?";
// Control keys as they arrive in raw mode.
constexpr int kCtrlA = 1, kCtrlC = 3, kCtrlE = 5, kCtrlU = 21, kEscape = 27;

// The terminal speaks UTF-8 whatever the environment's locale says.
void useUtf8Locale() {
    std::setlocale(LC_ALL, "");
    // Only the character type falls back to C.UTF-8, so mbrtowc and wcrtomb below decode UTF-8
    // while the other categories keep the environment's settings.
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

std::wstring utf8ToWide(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    std::mbstate_t state{};
    while (!utf8.empty()) {
        wchar_t c = 0;
        std::size_t n = std::mbrtowc(&c, utf8.data(), utf8.size(), &state);
        // An invalid or cut-off sequence becomes one '?' for its first byte, and decoding restarts
        // at the next byte with a fresh state; for example byte 0xFF followed by "a" gives "?a".
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            out += L'?';
            utf8.remove_prefix(1);
            state = {};
            continue;
        }
        // mbrtowc returns 0 for a NUL byte; counting it as one byte keeps the loop moving.
        if (n == 0) n = 1;
        out += c;
        utf8.remove_prefix(n);
    }
    return out;
}

std::string wideToUtf8(std::wstring_view text) {
    std::string out;
    char buffer[MB_LEN_MAX];
    std::mbstate_t state{};
    for (wchar_t c : text) {
        std::size_t n = std::wcrtomb(buffer, c, &state);
        // A character the locale cannot encode is dropped, not replaced.
        if (n != static_cast<std::size_t>(-1)) out.append(buffer, n);
    }
    return out;
}

std::wstring gbkToWide(std::string_view gbk) { return utf8ToWide(gbkToUtf8Text(gbk)); }

int widthOf(std::wstring_view text) {
    int w = 0;
    for (wchar_t c : text) w += columnWidth(c);
    return w;
}

attr_t styleAttr(StyleIndex index) {
    TerminalColour colour = terminalColour(index);
    // Pair numbers are the style index plus one, because pair 0 is the terminal default and cannot
    // be redefined; setUpColours creates the same numbering.
    attr_t attr = COLOR_PAIR(static_cast<int>(index) + 1);
    // With fewer than 256 colours, bold stands in for the bright variant of the basic colour.
    if (COLORS < 256 && colour.bright) attr |= A_BOLD;
    return attr;
}

void setUpColours() {
    if (!has_colors()) return;
    start_color();
    // Background -1 keeps the terminal's own background behind every pair.
    use_default_colors();
    for (int i = 0; i < static_cast<int>(kStyleCount); ++i) {
        TerminalColour colour = terminalColour(static_cast<StyleIndex>(i));
        init_pair(static_cast<short>(i + 1), COLORS >= 256 ? colour.index256 : colour.basic, -1);
    }
}

}  // namespace

TuiConsole::TuiConsole(ConsoleSignals &signals) : signals_(signals) {
    useUtf8Locale();
    // Non-blocking, so drainQueue's read returns at once when the counter is already zero.
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    initscr();
    raw();  // Ctrl-C arrives as a key and asks before closing
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    // nodelay lets readKeys take every waiting key and stop at ERR instead of blocking; the short
    // escape delay makes Escape close the dialog quickly.
    nodelay(stdscr, TRUE);
    set_escdelay(50);
    setUpColours();
    label_ = gbkToWide(kInputLabel);
    draw();
}

TuiConsole::~TuiConsole() {
    endwin();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TuiConsole::giveTerminalBack() { endwin(); }

void TuiConsole::append(const TextStyle &, StyleIndex index, std::string_view text) {
    bool wake = false;
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back({false, index, std::string(text)});
        // Only the first call after a drain writes the eventfd; later calls find wakePending_ set
        // and just queue, so a burst of lines costs one wake-up.
        wake = !wakePending_;
        wakePending_ = true;
    }
    if (wake) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
}

void TuiConsole::replaceAll(std::string_view text) {
    bool wake = false;
    {
        std::lock_guard lock(queueMutex_);
        queue_.clear();  // everything queued before is replaced anyway
        queue_.push_back({true, StyleIndex::White, std::string(text)});
        wake = !wakePending_;
        wakePending_ = true;
    }
    if (wake) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
}

void TuiConsole::drainQueue() {
    std::vector<Pending> pending;
    {
        std::lock_guard lock(queueMutex_);
        // The queue is swapped out under the lock and converted outside it, so producers wait only
        // for the swap. The eventfd is read and wakePending_ cleared under the same lock, so a
        // producer that queues afterwards writes it again.
        pending.swap(queue_);
        wakePending_ = false;
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    for (const Pending &p : pending) {
        if (p.replace)
            pane_.replaceAll(gbkToWide(p.text));
        else
            pane_.append(p.style, gbkToWide(p.text));
        // Only a replace moves the view back to the bottom.
        if (p.replace) scrollBack_ = 0;
    }
    // lastLine_ keeps the newest appended entry of the batch; replaces are passed over.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it)
        if (!it->replace) {
            lastLine_ = std::move(*it);
            break;
        }
}

void TuiConsole::pump() {
    drainQueue();
    draw();
}

void TuiConsole::run() {
    draw();
    while (!stop_) {
        ConsoleWait ready = waitForConsole(STDIN_FILENO, signals_, wakeFd_);
        // All three flags false means waitForConsole itself failed, and the loop ends as if
        // stopped.
        if (!ready.signal && !ready.input && !ready.extra) break;  // the wait itself failed
        if (ready.signal)
            for (int signo; (signo = signals_.next()) != 0;) onSignal(signo);
        if (ready.extra) drainQueue();
        if (ready.input) readKeys();
        draw();
    }
}

void TuiConsole::onSignal(int signo) {
    // SIGINT opens the dialog just as Ctrl-C does; every signal not named here sets stop_.
    if (signo == SIGWINCH)
        resize();
    else if (signo == SIGUSR2)
        hostAccessLog().requestReopen();
    else if (signo == SIGINT)
        ask();
    else if (signo == SIGUSR1)
        reloadCertificates();
    else
        stop_ = true;  // SIGTERM, SIGHUP: no question
}

void TuiConsole::resize() {
    winsize size{};
    // A failed ioctl or a zero dimension leaves the curses size as it was.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resizeterm(size.ws_row, size.ws_col);
}

void TuiConsole::readKeys() {
    wint_t key = 0;
    // The loop stops as soon as a key sets stop_; keys typed after OK are left unread.
    for (int kind; !stop_ && (kind = get_wch(&key)) != ERR;) {
        if (confirming_)
            onConfirmationKey(kind, key);
        else
            onKey(kind, key);
    }
}

void TuiConsole::scrollBy(int rows) {
    // The pane has every row except the prompt; for example with 25 lines and 300 display rows,
    // the view can go back at most 300 - 24 = 276 rows.
    int paneHeight = std::max(LINES - 1, 1);
    int limit = std::max(pane_.totalRows(COLS) - paneHeight, 0);
    scrollBack_ = std::clamp(scrollBack_ + rows, 0, limit);
}

void TuiConsole::onKey(int kind, wint_t key) {
    if (kind == KEY_CODE_YES) {
        // A page is one row less than the pane, so one row of context stays on screen.
        int page = std::max(LINES - 2, 1);
        switch (key) {
            // Breaks out of this switch so that the Enter case of the next switch handles it.
            case KEY_ENTER: break;  // handled with '\r' below
            case KEY_BACKSPACE: input_.backspace(); return;
            case KEY_DC: input_.erase(); return;
            case KEY_LEFT: input_.left(); return;
            case KEY_RIGHT: input_.right(); return;
            case KEY_HOME: input_.home(); return;
            case KEY_END: input_.end(); return;
            case KEY_UP: input_.older(); return;
            case KEY_DOWN: input_.newer(); return;
            case KEY_PPAGE: scrollBy(page); return;
            case KEY_NPAGE: scrollBy(-page); return;
            case KEY_RESIZE: return;
            default: return;
        }
    }
    switch (key) {
        case L'\r':
        case L'\n':
        case KEY_ENTER: {
            // The typed line goes back to GBK for runCommandLine, and the view jumps to the
            // bottom. Draining right after the command puts its answer lines on the pane before
            // the next redraw.
            std::string line = utf8ToGbk(wideToUtf8(input_.take()));
            scrollBack_ = 0;
            runCommandLine(line);
            drainQueue();
            return;
        }
        case kCtrlC: ask(); return;
        case kCtrlA: input_.home(); return;
        case kCtrlE: input_.end(); return;
        case kCtrlU: input_.clear(); return;
        case 8:
        case 127: input_.backspace(); return;
        default:
            // Other codes below space, and DEL, are ignored; everything else, non-ASCII included,
            // is inserted at the cursor.
            if (key >= 0x20 && key != 0x7F) input_.insert(static_cast<wchar_t>(key));
    }
}

void TuiConsole::ask() {
    confirming_ = true;
    // The dialog opens with OK chosen, so Enter confirms at once.
    confirmOk_ = true;
}

// OK ends the console (the teardown follows); Cancel changes nothing.
void TuiConsole::answer(bool ok) {
    confirming_ = false;
    if (ok) stop_ = true;
}

void TuiConsole::onConfirmationKey(int kind, wint_t key) {
    if (kind == KEY_CODE_YES) {
        // With only two buttons, Left and Right each toggle between them.
        if (key == KEY_LEFT || key == KEY_RIGHT) confirmOk_ = !confirmOk_;
        if (key == KEY_ENTER) answer(confirmOk_);
        return;
    }
    switch (key) {
        case L'\t': confirmOk_ = !confirmOk_; return;
        case L'\r':
        case L'\n':
        case L' ': answer(confirmOk_); return;
        case L'o':
        case L'O': answer(true); return;
        case L'c':
        case L'C':
        case kEscape: answer(false); return;
        default: return;
    }
}

void TuiConsole::draw() {
    erase();
    // The bottom row is the prompt. Fewer rows than the pane are drawn at its bottom; for example
    // 3 rows in a 24-row pane start at row 21.
    int paneHeight = LINES - 1;
    std::vector<PaneText::Row> rows = pane_.visibleRows(COLS, paneHeight, scrollBack_);
    int top = std::max(paneHeight - static_cast<int>(rows.size()), 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        attr_t attr = styleAttr(rows[i].style);
        attron(attr);
        mvaddnwstr(top + static_cast<int>(i), 0, rows[i].text.data(), static_cast<int>(rows[i].text.size()));
        attroff(attr);
    }
    drawInput();
    // Staging stdscr and drawing with doupdate puts the dialog over the pane in one screen update.
    wnoutrefresh(stdscr);
    if (confirming_) drawConfirmation();
    doupdate();
}

void TuiConsole::drawInput() {
    int y = LINES - 1;
    if (y < 0) return;
    mvaddnwstr(y, 0, label_.c_str(), static_cast<int>(label_.size()));
    int labelWidth = widthOf(label_);
    int room = COLS - labelWidth - 1;
    if (room <= 0) return;
    // Scroll the line sideways so the cursor stays in view.
    const std::wstring &text = input_.text();
    std::size_t start = 0;
    std::size_t cursor = input_.cursor();
    while (start < cursor && widthOf(std::wstring_view(text).substr(start, cursor - start)) > room) ++start;
    std::size_t end = start;
    // end stops before the first character that would overflow, so a two-column character is never
    // cut at the edge.
    for (int used = 0; end < text.size() && used + columnWidth(text[end]) <= room; ++end) used += columnWidth(text[end]);
    mvaddnwstr(y, labelWidth, text.c_str() + start, static_cast<int>(end - start));
    move(y, labelWidth + widthOf(std::wstring_view(text).substr(start, cursor - start)));
}

void TuiConsole::drawConfirmation() {
    const std::wstring title = utf8ToWide(kCloseTitle);
    const std::wstring question = utf8ToWide(kCloseQuestion);
    // The dialog is six columns wider than the question, limited to the screen and centred. It is
    // created on each draw and deleted once it is queued for output.
    int width = std::min(static_cast<int>(question.size()) + 6, COLS);
    int height = std::min(7, LINES);
    int top = std::max((LINES - height) / 2, 0);
    int left = std::max((COLS - width) / 2, 0);
    WINDOW *dialog = newwin(height, width, top, left);
    if (!dialog) return;
    wbkgd(dialog, A_REVERSE);
    werase(dialog);
    box(dialog, 0, 0);
    mvwaddnwstr(dialog, 0, 2, title.c_str(), static_cast<int>(title.size()));
    mvwaddnwstr(dialog, 2, 3, question.c_str(), std::max(width - 6, 0));
    // Cancel starts eleven columns after OK; the cursor is placed inside the chosen button.
    const int buttons = std::max(width / 2 - 10, 1);
    wattrset(dialog, confirmOk_ ? A_NORMAL : A_REVERSE);
    mvwaddstr(dialog, 4, buttons, "[  OK  ]");
    wattrset(dialog, confirmOk_ ? A_REVERSE : A_NORMAL);
    mvwaddstr(dialog, 4, buttons + 11, "[ Cancel ]");
    wattrset(dialog, A_NORMAL);
    wmove(dialog, 4, confirmOk_ ? buttons + 3 : buttons + 13);
    wnoutrefresh(dialog);
    delwin(dialog);
}

}  // namespace raven
