// The crash report writer: handlers for the fatal signals (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL) that write a readable report of the fault and the x86-64
// registers to a crash file under the log folder and to stderr, then end the
// process by the same signal so that the watchdog restarts it.
//
// The handlers run on an alternate signal stack (installed for the calling
// thread, so a stack overflow of the start-up thread is still reported) and
// use only async-signal-safe calls: the report is composed in a static buffer
// and written with write(2); the console log is not used there.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <string>

namespace raven {

// Installs the handlers, keeping the previous ones for the restore. Crash
// files are named "crash-<unix time>-<pid>.txt" in logDirectory (the run
// directory's log/ by default). False when a handler could not be set.
bool installCrashHandler(const std::string &logDirectory);
bool installCrashHandler();

// Puts back the handlers (and the signal stack) that were in place before.
void restoreCrashHandler();

// The report for one fault, composed into out (never more than capacity
// bytes); returns its length. Async-signal-safe.
std::size_t composeCrashReport(int signal, const siginfo_t &info, const ucontext_t &context, char *out,
                               std::size_t capacity);

// The Windows-style exception code the report gives for a signal and its
// si_code (access violation C0000005 = -1073741819 for SIGSEGV).
int crashExceptionCode(int signal, int signalCode);

}  // namespace raven
