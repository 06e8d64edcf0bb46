// Full-screen console (ncursesw): the coloured pane above, the label
// " 请输入命令：" and the input line below. Only the console thread draws:
// lines logged from any thread are queued and the console thread woken.
// Ctrl-C (or SIGINT) asks "exit,sure? all server will be stop." with OK and
// Cancel; SIGTERM and SIGHUP end the console without asking.
#pragma once

#include "host/console/console_signals.h"
#include "host/console/line_editor.h"
#include "host/console/pane_text.h"
#include "host/log/console_view.h"

#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

namespace raven {

class TuiConsole : public ConsoleView {
public:
    // Takes over the terminal on stdin and stdout; the destructor gives it back.
    explicit TuiConsole(ConsoleSignals &signals);
    ~TuiConsole() override;
    TuiConsole(const TuiConsole &) = delete;
    TuiConsole &operator=(const TuiConsole &) = delete;

    // Any thread, with the console-log lock held: queue and wake only.
    void append(const TextStyle &style, StyleIndex index, std::string_view text) override;
    void replaceAll(std::string_view text) override;

    // Console thread: shows what was queued so far.
    void pump();
    // Console thread: keys, commands and signals until the host is to end.
    void run();
    // Any thread, once the console thread no longer draws (a teardown over
    // its time): the terminal back as it was, before the process exits.
    void giveTerminalBack();
    // Console thread: the last line the pane got (after pump), so that it can
    // be shown again on the ordinary screen once the terminal is given back.
    StyleIndex lastLineStyle() const { return lastLine_.style; }
    const std::string &lastLineText() const { return lastLine_.text; }

private:
    struct Pending {
        bool replace;
        StyleIndex style;
        std::string text;  // GBK
    };

    void drainQueue();
    void draw();
    void drawInput();
    void drawConfirmation();
    void readKeys();
    void onKey(int kind, wint_t key);
    void onConfirmationKey(int kind, wint_t key);
    void ask();
    void answer(bool ok);
    void onSignal(int signo);
    void resize();
    void scrollBy(int rows);

    ConsoleSignals &signals_;
    int wakeFd_ = -1;

    std::mutex queueMutex_;         // guards queue_ and wakePending_
    std::vector<Pending> queue_;    // filled by any thread, drained by the console thread
    bool wakePending_ = false;

    // Console thread only.
    PaneText pane_;
    Pending lastLine_{false, StyleIndex::White, {}};
    LineEditor input_;
    std::wstring label_;
    int scrollBack_ = 0;      // display rows above the end; 0 follows new lines
    bool confirming_ = false; // the close question is shown
    bool confirmOk_ = true;   // the highlighted answer
    bool stop_ = false;
};

}  // namespace raven
