// The signals the console reacts to (SIGTERM, SIGINT, SIGHUP: stop; SIGUSR1:
// reload the certificates; SIGUSR2: reopen the access log; SIGWINCH),
// delivered as a readable descriptor instead of handlers, so that the console
// thread handles them between commands. Construct before any other thread
// starts: every thread inherits the blocked mask.
#pragma once

namespace raven {

class ConsoleSignals {
public:
    ConsoleSignals();
    ~ConsoleSignals();
    ConsoleSignals(const ConsoleSignals &) = delete;
    ConsoleSignals &operator=(const ConsoleSignals &) = delete;

    int fd() const { return fd_; }
    // The next pending signal number, or 0 when none is pending.
    int next();

private:
    int fd_ = -1;
};

// Waits until fd is readable or a signal is pending; false when interrupted
// by an error other than EINTR. fd may be -1 (then only signals are watched).
// extraFd, when not -1, is watched too; ready flags tell which fired.
struct ConsoleWait {
    bool input = false;
    bool signal = false;
    bool extra = false;
};
ConsoleWait waitForConsole(int inputFd, const ConsoleSignals &signals, int extraFd = -1);

}  // namespace raven
