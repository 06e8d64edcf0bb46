// The host's life on the console thread: the start-up sequence once the
// console is up, the teardown when the operator or a signal ends the host,
// and the release of the process-wide objects at exit.
#pragma once

namespace raven {

// Raises the soft limit on open files to the hard limit, so that thousands of
// connections are not cut at the usual 1024. False when the call failed.
bool raiseOpenFileLimit();

// Every step runs whatever the previous one gave; failures are console lines.
// False when the host cannot go on (the servers could not be created): the
// caller then runs the teardown and ends the program, exit code 0.
bool runStartup();

// Stops and releases servers and plug-ins; the console still shows lines.
void runTeardown();

// Releases the process-wide objects after the console is gone: the log file
// is closed and renamed with its end time.
void programExit();

}  // namespace raven
