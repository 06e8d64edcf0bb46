/*
 * Runs a background thread that asks rollConsoleLogFile once a second whether the host log file
 * must roll, reports each roll and prune on the console log, and rereads log_max_mb and
 * log_keep_days every sixtieth tick. LogRoller owns the thread and its stop flag under one mutex.
 * The single instance from roller() backs startLogRoller and stopLogRoller. logLimitsFromSettings
 * builds the limits from config.ini and gathers every refused value into one GBK line.
 */
#include "host/log/log_roller.h"

#include "common/encoding.h"
#include "common/gbk_text.h"
#include "common/profile.h"
#include "common/run_dir.h"
#include "host/log/console_log.h"
#include "host/log/host_state.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace raven {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kDefaultMaxMb = 100;
constexpr std::uint64_t kDefaultKeepDays = 30;
constexpr int kSettingsEverySeconds = 60;  // edits take effect within a minute

// One limit: the number, or the default with the reason added to `refused`.
std::uint64_t limitSetting(const char *key, std::uint64_t bound, std::uint64_t fallback, std::string &refused) {
    // An absent or empty key gives the fallback silently; only a value that is present but not a
    // number within bound is added to refused.
    std::string text = profileRead(runPath("config.ini"), "sys", key, "");
    if (text.empty()) return fallback;
    if (std::optional<std::uint64_t> n = logLimitNumber(text, bound)) return *n;
    // Refusals are joined by commas, so two bad keys make one line with both reasons.
    if (!refused.empty()) refused += ",";
    refused += std::string(key) + "(" + text + ") is not a whole number from 0 to " + std::to_string(bound) + ", " +
               std::to_string(fallback) + " used";
    return fallback;
}

std::string reason(int error) { return std::strerror(error); }

std::time_t asTimeT(const DateTime &local) {
    std::tm tm{};
    tm.tm_year = local.year - 1900;
    tm.tm_mon = local.month - 1;
    tm.tm_mday = local.day;
    tm.tm_hour = local.hour;
    tm.tm_min = local.minute;
    tm.tm_sec = local.second;
    // With tm_isdst at -1, mktime decides for itself whether summer time applied at that local
    // moment.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

void reportRoll(const LogRollStep &step) {
    const LogRollResult &r = step.result;
    // When the new file failed to open, the ended file stays in use, so only the failure is told
    // and run skips the prune.
    if (!r.opened) {
        consoleLog("sys",
                   std::string("log file roll over fail") + kGbkColon + "file(" + r.endedPath + "),reason(" +
                       reason(r.openError) + "),this file goes on.",
                   "red");
        return;
    }
    // A failed rename still counts as a roll over, since the new file opened, so the roll-over
    // line follows the error.
    if (!r.renamed)
        consoleLog("sys",
                   std::string("log file rename fail") + kGbkColon + "file(" + r.endedPath + "),reason(" +
                       reason(r.renameError) + "),it keeps its start name.",
                   "red");
    consoleLog("sys", std::string("log file roll over") + kGbkColon + "ended(" + r.endedPath + "),new(" + r.newPath + ").",
               "white");
}

void reportPrune(const LogPruneStep &step) {
    for (const std::string &name : step.removed)
        consoleLog("sys", std::string("old log file removed") + kGbkColon + utf8ToGbk(name), "gray");
    if (!step.failure.empty())
        consoleLog("sys", std::string("old log file remove fail") + kGbkColon + utf8ToGbk(step.failure), "red");
}

// The roller's thread and its stop flag.
class LogRoller {
public:
    ~LogRoller() { stop(); }

    void start() {
        std::lock_guard lock(mutex_);
        // While a thread runs, start does nothing; clearing stopping_ lets a start after a stop
        // run again.
        if (thread_.joinable()) return;
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
    }

    void stop() {
        // The thread is moved out under the lock but joined outside it, because run takes the same
        // mutex every second and could never return if stop held it while joining. A second stop
        // finds no thread and returns at once.
        std::thread running;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            running.swap(thread_);
        }
        wake_.notify_all();
        if (running.joinable()) running.join();
    }

private:
    LogLimits readLimits() {
        std::string refused;
        LogLimits limits = logLimitsFromSettings(refused);
        // A refused value is told once, not every minute.
        if (!refused.empty() && refused != refusedShown_) consoleLog("sys", refused, "red");
        // The remembered text is replaced even when empty, so a value that is corrected and later
        // broken again is told again.
        refusedShown_ = refused;
        return limits;
    }

    // Roller thread: one look a second (midnight and the size bound are
    // caught within it), the settings once a minute.
    void run() {
        // The file began with the start-up, which may have crossed midnight since.
        LogRollover rollover(hostState().console.logFile, [] { return std::time(nullptr); },
                             asTimeT(hostState().startTime));
        LogLimits limits = readLimits();
        reportPrune(rollover.prune(limits));
        // tick starts at 1, so the first reread falls on the sixtieth second after the start-up
        // read, not on the first.
        for (int tick = 1;; ++tick) {
            {
                std::unique_lock lock(mutex_);
                // The predicate makes wait_for return true only once stopping_ is set, so a stop
                // ends the thread during the wait rather than after a full second.
                if (wake_.wait_for(lock, 1s, [this] { return stopping_; })) return;
            }
            if (tick % kSettingsEverySeconds == 0) limits = readLimits();
            LogRollStep step = rollConsoleLogFile(rollover, limits);
            // Most ticks are not due and report nothing.
            if (!step.due) continue;
            reportRoll(step);
            // Old files are pruned only after a roll that opened a new file.
            if (step.result.opened) reportPrune(rollover.prune(limits));
        }
    }

    std::mutex mutex_;                  // guards stopping_ and thread_
    std::condition_variable wake_;      // stop() wakes the roller with it
    bool stopping_ = false;
    std::thread thread_;
    std::string refusedShown_;          // roller thread only
};

LogRoller &roller() {
    static LogRoller r;
    return r;
}

}  // namespace

LogLimits logLimitsFromSettings(std::string &refused) {
    refused.clear();
    LogLimits limits;
    // Megabytes become bytes by a shift of 20: the default 100 gives 104,857,600 bytes.
    limits.maxBytes = limitSetting("log_max_mb", kLogMaxMbBound, kDefaultMaxMb, refused) << 20;
    limits.keepDays = static_cast<int>(limitSetting("log_keep_days", kLogKeepDaysBound, kDefaultKeepDays, refused));
    // The prefix is added once, after both keys, so a single console line names every refused
    // value.
    if (!refused.empty()) refused = std::string("log settings refused") + kGbkColon + refused + ".";
    return limits;
}

void startLogRoller() { roller().start(); }

void stopLogRoller() { roller().stop(); }

}  // namespace raven
