/*
 * Implements LogFile, a mutex-guarded log that writes template-formatted lines to a descriptor
 * opened in append mode. open picks a directory (falling back to runPath("log")), names the file
 * by the given name or the current time, and records whether the name gets an end time at close.
 * writeLine fills the template, while close and rollOver end a file, optionally renaming it with
 * its end time before the extension. Names are kept as GBK and converted to UTF-8 only when
 * touching the file system.
 */
#include "common/log_file.h"

#include "common/datetime.h"
#include "common/encoding.h"
#include "common/log_text.h"
#include "common/run_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace raven {
namespace {

namespace fs = std::filesystem;

void replaceAll(std::string &text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    // Searching resumes after the inserted text, so a replacement that contains the pattern cannot
    // loop.
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
}

bool isDirectory(const std::string &dir) {
    std::error_code ec;
    return fs::is_directory(dir, ec);
}

bool makeDirectories(const std::string &dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return isDirectory(dir);
}

std::string chooseDirectory(const std::optional<std::string> &given) {
    if (given && !given->empty()) {
        std::string dir = *given;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (isDirectory(dir) || makeDirectories(dir)) return dir;
    }
    // Used when no directory is given, when it is empty, or when it cannot be created.
    std::string fallback = runPath("log");
    makeDirectories(fallback);
    return fallback;
}

// Names are GBK text like every other text; the file system wants UTF-8, so
// that 2019年2月21日5时.txt reads as such in a terminal.
std::string fileSystemName(const std::string &gbkPath) {
    // Only names with a byte at or above 0x80 are converted; plain ASCII passes unchanged.
    for (unsigned char c : gbkPath)
        if (c >= 0x80) return gbkToUtf8Text(gbkPath);
    return gbkPath;
}

// The name a file gets when it ends: its name with "-" and the end time
// before the extension.
std::string endTimePath(const std::string &path, const DateTime &end) {
    // Without a slash, npos + 1 wraps to 0: dir is empty and the whole path is the name.
    // "log/a.txt" ending at T becomes "log/a-T.txt".
    std::size_t slash = path.rfind('/');
    std::string dir = path.substr(0, slash + 1);
    std::string name = path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    return dir + stem + "-" + dateTimeAsText(end) + ext;
}

// A roll-over must never replace a file: not one that ended a moment ago
// under the same name, not a link someone put there.
int renameNoReplace(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, fileSystemName(from).c_str(), AT_FDCWD, fileSystemName(to).c_str(),
                    RENAME_NOREPLACE) == 0)
        return 0;
    return errno;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

LogFile::LogFile(LogFileVariant variant)
    : variant_(variant), timeFormat_(variant == LogFileVariant::Plugin ? std::string(kPluginTimeFormat) : "a") {}

LogFile::~LogFile() { close(); }

void LogFile::open(std::optional<std::string> directory, std::optional<std::string> fileName,
                   std::optional<std::string> lineTemplate, std::optional<std::string> timeFormat) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;

    std::string dir = chooseDirectory(directory);
    std::string name;
    if (fileName) {
        name = *fileName;
        // A "[end-time]" marker in a given name asks for renaming at close and is removed from the
        // name; files named by start time are always renamed.
        renameAtClose_ = name.find("[end-time]") != std::string::npos;
        replaceAll(name, "[end-time]", "");
    } else {
        name = dateTimeAsText(localNow()) + ".txt";
        renameAtClose_ = true;
    }
    namedByTime_ = !fileName;

    path_ = dir + "/" + name;
    lineNumber_ = 1;
    size_ = 0;
    // O_TRUNC empties a file that already has this name, and line numbers restart at 1.
    fd_ = ::open(fileSystemName(path_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0640);
    lineTemplate_ = lineTemplate ? *lineTemplate : std::string(kDefaultLineTemplate);
    // Without a format, Plugin keeps its previous one while Host goes back to "a".
    if (timeFormat)
        timeFormat_ = *timeFormat;
    else if (variant_ == LogFileVariant::Host)
        timeFormat_ = "a";
}

std::string LogFile::timeText() const {
    if (variant_ == LogFileVariant::Host) return formatDateTime(timeFormat_);
    DateTime now = localNow();
    std::string text = timeFormat_;
    // "%min" goes first so that "%m" does not eat its "m".
    replaceAll(text, "%min", std::to_string(now.minute));
    replaceAll(text, "%y", std::to_string(now.year));
    replaceAll(text, "%m", std::to_string(now.month));
    replaceAll(text, "%d", std::to_string(now.day));
    replaceAll(text, "%h", std::to_string(now.hour));
    replaceAll(text, "%s", std::to_string(now.second));
    return text;
}

bool LogFile::writeLine(std::string_view type, std::string_view content) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return false;
    // The order matters: "[content]" before "[time]", so content may carry "[time]".
    std::string line = lineTemplate_;
    replaceAll(line, "[num]", std::to_string(lineNumber_));
    // A control from outside never reaches the file, whoever calls.
    replaceAll(line, "[type]", escapeControls(type, false));
    replaceAll(line, "[content]", escapeControls(content, true));
    replaceAll(line, "[time]", timeText());
    line += "\r\n";
    // Line number and size grow only after the whole line was written.
    if (!writeAll(fd_, line)) return false;
    ++lineNumber_;
    size_ += line.size();
    return true;
}

std::string LogFile::getPath() const {
    std::lock_guard lock(mutex_);
    return path_;
}

int LogFile::getLineCount() const {
    std::lock_guard lock(mutex_);
    // lineNumber_ starts at 1, so this is the number of lines written.
    return lineNumber_ - 1;
}

int LogFile::getHandle() const {
    std::lock_guard lock(mutex_);
    return fd_;
}

void LogFile::close() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    if (!renameAtClose_) return;
    std::string target = endTimePath(path_, localNow());
    // fd_ is already -1; path_ follows the file only when the rename succeeded.
    if (std::rename(fileSystemName(path_).c_str(), fileSystemName(target).c_str()) == 0) path_ = target;
}

bool LogFile::isNamedByStartTime() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0 && namedByTime_;
}

std::uint64_t LogFile::getSize() const {
    std::lock_guard lock(mutex_);
    return size_;
}

LogRollResult LogFile::rollOver(const DateTime &now) {
    std::lock_guard lock(mutex_);
    LogRollResult result;
    result.endedPath = path_;
    // Only open files named by their start time roll over: EBADF when closed, EINVAL when the
    // caller named the file.
    if (fd_ < 0 || !namedByTime_) {
        result.openError = fd_ < 0 ? EBADF : EINVAL;
        return result;
    }
    // The new file first: when it cannot be had, the old one goes on untouched.
    std::string newPath = path_.substr(0, path_.rfind('/') + 1) + dateTimeAsText(now) + ".txt";
    // O_EXCL and O_NOFOLLOW make the open fail on an existing file or link, so nothing is
    // truncated or written through a link.
    int fd = ::open(fileSystemName(newPath).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                    0640);
    if (fd < 0) {
        result.openError = errno;
        return result;
    }
    result.opened = true;
    result.newPath = newPath;
    // A failed rename is reported but does not stop the roll-over; endedPath then keeps the old
    // name.
    if (renameAtClose_) {
        std::string target = endTimePath(path_, now);
        result.renameError = renameNoReplace(path_, target);
        result.renamed = result.renameError == 0;
        if (result.renamed) result.endedPath = target;
    }
    ::close(fd_);
    fd_ = fd;
    path_ = newPath;
    // The new file is named by time, so it is always renamed when it ends.
    renameAtClose_ = true;
    lineNumber_ = 1;
    size_ = 0;
    return result;
}

}  // namespace raven
