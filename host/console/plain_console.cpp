#include "host/console/plain_console.h"

#include "common/encoding.h"
#include "common/log_text.h"
#include "host/console/commands.h"
#include "host/console/server_commands.h"
#include "host/console/terminal_colour.h"
#include "host/log/access_log.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace raven {
namespace {

// The pane's CR LF becomes the terminal's LF. The console log has escaped
// the C0 controls already; C1 ones exist only in the terminal's UTF-8.
std::string toTerminalText(std::string_view gbk) {
    std::string text = escapeC1(gbkToUtf8Text(gbk));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

bool isStopSignal(int signo) { return signo == SIGTERM || signo == SIGINT || signo == SIGHUP; }

}  // namespace

void PlainView::write(std::string_view utf8) {
    while (!utf8.empty()) {
        ssize_t n = ::write(fd_, utf8.data(), utf8.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a closed output loses lines, never the host
        utf8.remove_prefix(static_cast<std::size_t>(n));
    }
}

void PlainView::append(const TextStyle &, StyleIndex index, std::string_view text) {
    std::string line;
    if (colour_) line = "\x1b[38;5;" + std::to_string(terminalColour(index).index256) + "m";
    line += toTerminalText(text);
    if (colour_) line += "\x1b[0m";
    write(line);
}

void PlainView::replaceAll(std::string_view text) { write(toTerminalText(text)); }

void runPlainConsole(int inputFd, ConsoleSignals &signals) {
    std::string pending;  // bytes read after the last complete line
    char buffer[4096];
    for (;;) {
        ConsoleWait ready = waitForConsole(inputFd, signals);
        if (!ready.signal && !ready.input) return;  // the wait itself failed
        if (ready.signal) {
            for (int signo; (signo = signals.next()) != 0;) {
                if (isStopSignal(signo)) return;
                if (signo == SIGUSR1) reloadCertificates();
                if (signo == SIGUSR2) hostAccessLog().requestReopen();
            }
        }
        if (!ready.input) continue;
        ssize_t n = ::read(inputFd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // End of input: a last line without its newline still counts;
            // then only a signal ends the host.
            if (!pending.empty()) runCommandLine(utf8ToGbk(pending));
            pending.clear();
            inputFd = -1;
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(pending.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            runCommandLine(utf8ToGbk(line));
        }
        pending.erase(0, start);
    }
}

}  // namespace raven
