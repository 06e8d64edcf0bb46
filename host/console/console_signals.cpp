#include "host/console/console_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace raven {
namespace {

sigset_t consoleSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGWINCH);
    sigaddset(&set, SIGUSR2);  // reopen the access log
    return set;
}

}  // namespace

ConsoleSignals::ConsoleSignals() {
    sigset_t set = consoleSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

ConsoleSignals::~ConsoleSignals() {
    if (fd_ >= 0) ::close(fd_);
}

int ConsoleSignals::next() {
    signalfd_siginfo info{};
    ssize_t n = ::read(fd_, &info, sizeof info);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

ConsoleWait waitForConsole(int inputFd, const ConsoleSignals &signals, int extraFd) {
    pollfd fds[3] = {{signals.fd(), POLLIN, 0}, {inputFd, POLLIN, 0}, {extraFd, POLLIN, 0}};
    ConsoleWait ready;
    for (;;) {
        int n = ::poll(fds, 3, -1);  // negative descriptors are skipped
        if (n > 0) break;
        if (n < 0 && errno != EINTR) return ready;
    }
    ready.signal = fds[0].revents != 0;
    ready.input = fds[1].revents != 0;
    ready.extra = fds[2].revents != 0;
    return ready;
}

}  // namespace raven
