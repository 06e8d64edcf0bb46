// LogRollover: when the host's log file ends and the next begins (at local
// midnight and at a size bound), and which of the host's old log files go
// (older than a number of days). The clock is given, so that tests can make
// it midnight; the file and its folder are real. Logs nothing: each step
// says what it did and the caller reports it.
#pragma once

#include "common/log_file.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace raven {

struct LogLimits {
    std::uint64_t maxBytes = 100ull << 20;  // a file this large ends; 0: no size bound
    int keepDays = 30;                      // files last written longer ago go; 0: all stay
};

inline constexpr std::uint64_t kLogMaxMbBound = 1u << 20;  // log_max_mb: 1 TiB at most
inline constexpr std::uint64_t kLogKeepDaysBound = 36500;  // log_keep_days: a hundred years

// The text of a limit setting as a whole number from 0 to `bound` (blanks
// around it allowed); nullopt for anything else.
std::optional<std::uint64_t> logLimitNumber(std::string_view text, std::uint64_t bound);

// True for a name the host's log file has, on disk (UTF-8): a start time as
// LogFile names it ("2019年2月21日5时31分2秒.txt"), or a start and an end
// time ("2019年2月21日5时31分2秒-2019年2月21日6时.txt").
bool isHostLogFileName(std::string_view name);

// What one roll step did.
struct LogRollStep {
    bool due = false;      // a roll-over was due and tried
    LogRollResult result;  // what LogFile::rollOver did, when due
};

// What one prune did.
struct LogPruneStep {
    std::vector<std::string> removed;  // names removed (UTF-8, as on disk)
    std::string failure;               // what could not be read or removed; empty when all went
};

// Not thread-safe: one owner (the host's roller thread, or a test). The file
// is the owner's too; LogFile's own lock keeps writers safe meanwhile.
class LogRollover {
public:
    using Clock = std::function<std::time_t()>;

    // `file` is open, named by its start time, and outlives this object;
    // `fileBegan` is when it was opened, by default now.
    LogRollover(LogFile &file, Clock clock, std::optional<std::time_t> fileBegan = std::nullopt);

    // Rolls the file over (when it is open and named by its start time) when the local day has changed since it began (by
    // this clock), or when it holds limits.maxBytes or more. After a roll-over
    // that could not open a new file, the next try waits kRetrySeconds.
    LogRollStep rollIfDue(const LogLimits &limits);

    // Removes, in the current file's folder, the regular files with the host's
    // log-file names last written more than limits.keepDays days ago. Never
    // the current file, never a link or what it points to, nothing else.
    LogPruneStep prune(const LogLimits &limits) const;

    static constexpr std::time_t kRetrySeconds = 60;

private:
    LogFile &file_;
    Clock clock_;
    std::time_t fileBegan_;     // by clock_: when the current file began
    std::time_t nextTry_ = 0;   // no roll-over before this, after a failed one
};

}  // namespace raven
