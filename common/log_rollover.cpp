/*
 * Parses the log limit settings, recognises the host's log-file names, and drives roll-over and
 * pruning for one LogFile. rollIfDue checks the local day and the file size against LogLimits by
 * the injected clock. After a failed LogFile::rollOver it holds further tries back through
 * nextTry_. prune scans the current file's folder, matches names with takeDateTime, and removes
 * old regular files through the folder's descriptor.
 */
#include "common/log_rollover.h"

#include "common/datetime.h"
#include "common/encoding.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace raven {
namespace {

// One number and its unit ("21日"); false when either is missing.
bool takeField(std::string_view &text, std::string_view unit) {
    // At most six digits are read, so a seventh digit fails the unit test and "1234567年" is
    // refused. text moves only on success, which lets takeDateTime try an optional field and leave
    // the text as it was when that field is missing.
    std::size_t digits = 0;
    while (digits < text.size() && digits < 6 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || text.substr(digits).substr(0, unit.size()) != unit) return false;
    text.remove_prefix(digits + unit.size());
    return true;
}

// A date-time as dateTimeAsText writes it (UTF-8): the date, then optionally
// the hour, the hour and minute, or all three.
bool takeDateTime(std::string_view &text) {
    // E.g. for "2019年2月21日6时.txt" the date and 6时 are taken, 分 is missing, and ".txt" is left for
    // the caller.
    if (!takeField(text, "年") || !takeField(text, "月") || !takeField(text, "日")) return false;
    if (!takeField(text, "时")) return true;
    if (!takeField(text, "分")) return true;
    takeField(text, "秒");
    return true;
}

struct Day {
    int year, month, day;
    bool operator==(const Day &) const = default;
};

Day localDay(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return {tm.tm_year, tm.tm_mon, tm.tm_mday};
}

// A path of pure ASCII stays as it is. Any byte of 0x80 or more converts the whole path, so the
// folder and the current name match readdir's UTF-8 entries.
std::string onDisk(const std::string &gbk) {
    for (unsigned char c : gbk)
        if (c >= 0x80) return gbkToUtf8Text(gbk);
    return gbk;
}

struct DirCloser {
    void operator()(DIR *d) const { ::closedir(d); }
};

}  // namespace

// " 30 " with bound 36500 gives 30 and "007" gives 7, while "40000", "-1", "3 0" and "" give
// nullopt. Checking each step against bound keeps n from growing past it.
std::optional<std::uint64_t> logLimitNumber(std::string_view text, std::uint64_t bound) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > bound) return std::nullopt;
    }
    return n;
}

bool isHostLogFileName(std::string_view name) {
    if (!takeDateTime(name)) return false;
    if (name.starts_with("-")) {
        name.remove_prefix(1);
        if (!takeDateTime(name)) return false;
    }
    return name == ".txt";
}

// clock_ is declared before fileBegan_, so it is already set when it supplies the default start
// time.
LogRollover::LogRollover(LogFile &file, Clock clock, std::optional<std::time_t> fileBegan)
    : file_(file), clock_(std::move(clock)), fileBegan_(fileBegan ? *fileBegan : clock_()) {}

LogRollStep LogRollover::rollIfDue(const LogLimits &limits) {
    LogRollStep step;
    const std::time_t now = clock_();
    if (now < nextTry_ || !file_.isNamedByStartTime()) return step;
    const bool newDay = !(localDay(now) == localDay(fileBegan_));
    const bool full = limits.maxBytes != 0 && file_.getSize() >= limits.maxBytes;
    if (!newDay && !full) return step;

    std::tm tm{};
    localtime_r(&now, &tm);
    step.due = true;
    step.result = file_.rollOver(toDateTime(tm));
    // A roll whose rename failed still opened a new file, so the day restarts now. Only a failed
    // open keeps the old file; it then blocks tries until now + 60, and step.due is true either
    // way.
    if (step.result.opened) {
        fileBegan_ = now;
        nextTry_ = 0;
    } else {
        nextTry_ = now + kRetrySeconds;
    }
    return step;
}

LogPruneStep LogRollover::prune(const LogLimits &limits) const {
    LogPruneStep step;
    if (limits.keepDays <= 0) return step;
    const std::string path = onDisk(file_.getPath());
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return step;
    const std::string folder = path.substr(0, slash + 1);
    const std::string current = path.substr(slash + 1);

    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
        step.failure = folder + ": " + std::strerror(errno);
        return step;
    }
    // The cutoff uses the given clock, compared against real modification times: keepDays 30 puts
    // it 2,592,000 seconds before now.
    const std::time_t cutoff = clock_() - static_cast<std::time_t>(limits.keepDays) * 86400;
    const int dirFd = ::dirfd(dir.get());
    // Removal waits until the scan ends, so readdir never walks a folder that is being changed
    // under it.
    std::vector<std::string> old;
    while (dirent *entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == current || !isHostLogFileName(name)) continue;
        struct stat st {};
        // The entry itself, never what a link points to; only plain files.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_mtime < cutoff) old.push_back(std::move(name));
    }
    for (std::string &name : old) {
        if (::unlinkat(dirFd, name.c_str(), 0) == 0)
            step.removed.push_back(std::move(name));
        else
            step.failure += (step.failure.empty() ? "" : ", ") + name + ": " + std::strerror(errno);
    }
    return step;
}

}  // namespace raven
