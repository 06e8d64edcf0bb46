// Plain console: every console line goes to standard output as UTF-8, one
// write per line (ANSI colours only when stdout is a terminal); command lines
// are read from standard input. The end of input does not stop the host; a
// stop signal does.
#pragma once

#include "host/console/console_signals.h"
#include "host/log/console_view.h"

#include <string>

namespace raven {

class PlainView : public ConsoleView {
public:
    // fd receives the lines; colour adds ANSI colour codes.
    PlainView(int fd, bool colour) : fd_(fd), colour_(colour) {}
    void append(const TextStyle &style, StyleIndex index, std::string_view text) override;
    void replaceAll(std::string_view text) override;

private:
    void write(std::string_view utf8);

    const int fd_;
    const bool colour_;
};

// Runs typed commands on the calling thread until SIGTERM, SIGINT or SIGHUP.
void runPlainConsole(int inputFd, ConsoleSignals &signals);

}  // namespace raven
