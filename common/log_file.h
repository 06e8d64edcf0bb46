// One log file per run: a line per event from a template with "[num]",
// "[time]", "[type]" and "[content]"; GBK, CR LF, no header. At close the file
// can be moved to a name that carries the end time beside the start time.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace raven {

inline constexpr std::string_view kDefaultLineTemplate = "[num]\xD8\xAD[time]\xD8\xAD[type]\xD8\xAD[content]";  // 丨
inline constexpr std::string_view kPluginTimeFormat = "%y-%m-%d %h:%min:%s";

// Host: "[time]" by formatDateTime. Plugin: "[time]" from a %y/%m/%d/%h/%min/%s format.
enum class LogFileVariant { Host, Plugin };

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

private:
    std::string timeText() const;

    const LogFileVariant variant_;
    mutable std::mutex mutex_;
    int lineNumber_ = 1;  // number the next line gets
    std::string lineTemplate_{kDefaultLineTemplate};
    int fd_ = -1;
    bool renameAtClose_ = false;
    std::string path_;  // GBK text; converted to UTF-8 where the file system sees it
    std::string timeFormat_;
};

}  // namespace raven
