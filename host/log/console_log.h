// consoleLog: the one way every part of the host (and every plug-in, through
// hostLog) reports. One call is one unit: the log-file line, its number, the
// pane line and the pane's line count belong together under one lock.
#pragma once

#include "common/log_rollover.h"

#include <string_view>

namespace raven {

class ConsoleView;

// Category, content and colour are GBK. An empty or unknown colour is white.
// Debug-only lines are dropped unless the debug switch is on. Any thread.
void consoleLog(std::string_view category, std::string_view content, std::string_view colour = "",
                bool debugOnly = false);

// Where pane lines go; nullptr drops them (the log file is still written).
// Set before other threads log, or while they may: the swap is under the lock.
void setConsoleView(ConsoleView *view);

// Console thread only: lets a full-screen console draw what is pending while
// a long step (plug-in loading, address lookup) keeps its thread busy.
// nullptr (the default, and plain mode) makes pumpConsole do nothing.
void setConsolePump(void (*pump)());
void pumpConsole();

// The host log file's roll-over step, under the console-log lock: no line is
// numbered by one file and written to the next. Logs nothing itself.
LogRollStep rollConsoleLogFile(LogRollover &rollover, const LogLimits &limits);

// Lines after which the pane is replaced by a notice pointing to the log file.
inline constexpr int kPaneLineLimit = 3000;

}  // namespace raven
