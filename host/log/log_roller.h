// The host log file's roller: a thread of its own that rolls the file over at
// local midnight and at log_max_mb, and removes the host's log files older
// than log_keep_days, so that no request thread renames, opens or deletes.
#pragma once

#include "common/log_rollover.h"

#include <string>

namespace raven {

// log_max_mb and log_keep_days of config.ini's sys section. A value that is
// not a whole number within its bound takes its default; `refused` then names
// it, as a console line would (GBK), else it is empty.
LogLimits logLimitsFromSettings(std::string &refused);

// Starts the roller on the host's log file, which is open already. A second
// start while it runs does nothing. Console thread.
void startLogRoller();
// Stops the roller and waits for it; any thread, any number of times.
void stopLogRoller();

}  // namespace raven
