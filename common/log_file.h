// One log file per run: a line per event from a template with "[num]",
// "[time]", "[type]" and "[content]"; GBK, CR LF, no header. At close the file
// can be moved to a name that carries the end time beside the start time.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace raven {

inline constexpr std::string_view kDefaultLineTemplate = "[num]\xD8\xAD[time]\xD8\xAD[type]\xD8\xAD[content]";  // 丨
inline constexpr std::string_view kPluginTimeFormat = "%y-%m-%d %h:%min:%s";

// Host: "[time]" by formatDateTime. Plugin: "[time]" from a %y/%m/%d/%h/%min/%s format.
enum class LogFileVariant { Host, Plugin };

struct DateTime;

// What a roll-over did: the file that ended and the one that began.
struct LogRollResult {
    bool opened = false;    // a new file began; false: the old one goes on as it was
    bool renamed = false;   // the old file got its end-time name
    std::string endedPath;  // the old file, under the name it has now (GBK)
    std::string newPath;    // the new file (GBK); empty when none began
    int openError = 0;      // errno of the failed open
    int renameError = 0;    // errno of the failed rename
};

// Thread-safe: writeLine and the getters may be called from any thread; the
// internal mutex guards every field. open and close belong to the owner.
class LogFile {
public:
    explicit LogFile(LogFileVariant variant = LogFileVariant::Host);
    ~LogFile();  // close()
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    // Missing directory: run directory + "/log". Missing name: the current
    // date-time as text + ".txt", renamed at close. A name containing
    // "[end-time]" loses it now and gets the end time at close.
    void open(std::optional<std::string> directory = std::nullopt, std::optional<std::string> fileName = std::nullopt,
              std::optional<std::string> lineTemplate = std::nullopt,
              std::optional<std::string> timeFormat = std::nullopt);
    // False when the file is not open or the write failed.
    bool writeLine(std::string_view type, std::string_view content);
    std::string getPath() const;
    int getLineCount() const;  // lines written so far
    int getHandle() const;     // file descriptor, -1 when not open
    // Closes the file and, when asked at open, moves it to its end-time name.
    void close();

    // True when the file was opened without a name: it can roll over.
    bool isNamedByStartTime() const;
    // Bytes written to the current file since it was opened.
    std::uint64_t getSize() const;
    // Ends the current file as close does (end-time name, `now`) and goes on
    // in a new file named by `now` in the same folder, numbered from 1. The
    // new file is opened first and never replaces one that exists: when it
    // cannot be opened, nothing changes. A failed rename leaves the old file
    // under its start name and still goes on in the new one. Only for files
    // opened without a name (named by their start time).
    LogRollResult rollOver(const DateTime &now);

private:
    std::string timeText() const;

    const LogFileVariant variant_;
    mutable std::mutex mutex_;
    int lineNumber_ = 1;  // number the next line gets
    std::string lineTemplate_{kDefaultLineTemplate};
    int fd_ = -1;
    bool renameAtClose_ = false;
    bool namedByTime_ = false;  // opened without a name: the start time names it
    std::uint64_t size_ = 0;    // bytes written since open
    std::string path_;  // GBK text; converted to UTF-8 where the file system sees it
    std::string timeFormat_;
};

}  // namespace raven
