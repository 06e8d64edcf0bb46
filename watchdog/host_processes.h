// Killing and starting the host. A process counts as the host only when its
// executable (/proc/PID/exe) is exactly hostPath, or hostPath replaced since it
// started (a rebuild or an upgrade): a ravenhost started from another folder is
// never touched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace raven {

// True when linkTarget, what /proc/PID/exe reads, names hostPath: the path
// itself, or the path followed by " (deleted)", which the kernel shows once
// the file a process runs has been removed or renamed over.
bool exeLinkNamesHost(std::string_view linkTarget, std::string_view hostPath);

// Ids of the running processes whose executable is hostPath, as above. A live
// file that is itself named "ravenhost (deleted)" is not taken for it.
std::vector<pid_t> hostProcessIds(const std::string &hostPath);

// The kill script for these processes: "kill -9 PID" and "sleep 4" for each,
// then "rm -f temp.sh".
std::string killScriptText(const std::vector<pid_t> &pids);

// When hostPath exists and copies of it run: writes runDir/temp.sh and runs it
// detached with /bin/sh in runDir, then waits (at most waitLimit) until those
// processes are gone, so that the new host finds its ports free. Returns the
// ids that were handed to the script. The script is written to a fresh file
// (exclusive, never through a link, mode 0700 at most) and renamed over
// whatever lies at temp.sh, so a planted link or FIFO there is neither
// followed nor opened.
std::vector<pid_t> killHosts(const std::string &runDir, const std::string &hostPath,
                             std::chrono::milliseconds waitLimit = std::chrono::seconds(5));

// Starts hostPath detached (own session, stdin from /dev/null, plain console)
// in runDir, its output appended to runDir/log/ravenhost-console.txt. Returns
// its id, or -1 when it could not be started (also when a link or a FIFO lies
// at the output file: the start fails rather than write elsewhere or block).
pid_t startHost(const std::string &runDir, const std::string &hostPath);

// The console warning for a run directory that other users may write (group
// or world writable without the sticky bit, or owned by another user than
// self; root counts as trusted): they could swap temp.sh between its writing
// and its run. Empty when the directory is safe.
std::string runDirectoryWarning(const std::string &runDir, mode_t mode, uid_t owner, uid_t self);
// The same for the directory as it is now, for this process's user; a
// directory that cannot be examined gets a warning too.
std::string runDirectoryWarning(const std::string &runDir);

// Collects children that have ended (started hosts, kill scripts); never waits.
void reapChildren();

}  // namespace raven
