/*
 * Sends every host log line through one mutex. consoleLog escapes the text, writes the log file,
 * numbers the line from the file's count and appends it to the current pane view. After
 * kPaneLineLimit lines it replaces the pane with a notice naming the log file. setConsoleView and
 * rollConsoleLogFile take the same mutex, so a view swap or a roll falls between lines, never
 * inside one.
 */
#include "host/log/console_log.h"

#include "common/datetime.h"
#include "common/gbk_text.h"
#include "common/log_text.h"
#include "host/log/console_view.h"
#include "host/log/host_state.h"

#include <mutex>
#include <string>

namespace raven {
namespace {

// Guards the view pointer, Console::paneLines and the order of file lines.
std::mutex &logMutex() {
    // Function-local statics are built on first use, so logging from other static initialisers
    // finds them ready.
    static std::mutex m;
    return m;
}

ConsoleView *&currentView() {
    static ConsoleView *view = nullptr;
    return view;
}

const std::string kDashes(44, '-');

// Console thread only.
void (*consolePump)() = nullptr;

}  // namespace

void setConsoleView(ConsoleView *view) {
    std::lock_guard lock(logMutex());
    currentView() = view;
}

void setConsolePump(void (*pump)()) { consolePump = pump; }

void pumpConsole() {
    if (consolePump) consolePump();
}

LogRollStep rollConsoleLogFile(LogRollover &rollover, const LogLimits &limits) {
    std::lock_guard lock(logMutex());
    return rollover.rollIfDue(limits);
}

void consoleLog(std::string_view category, std::string_view rawContent, std::string_view colour, bool debugOnly) {
    HostState &state = hostState();
    // The debug check comes before any escaping or locking.
    if (debugOnly && state.debugSwitch.load(std::memory_order_relaxed) == 0) return;
    // Escaped once here, so that the file and every pane get the same text.
    const std::string content = escapeControls(rawContent, true);
    const std::string cleanCategory = escapeControls(category, false);
    // category now views cleanCategory, which lives until the function returns.
    category = cleanCategory;

    std::lock_guard lock(logMutex());
    Console &console = state.console;
    console.logFile.writeLine(category, content);
    // The file's count after this line was written, less one: the number shown with this line.
    int number = console.logFile.getLineCount() - 1;

    std::string line;
    line.reserve(category.size() + content.size() + 64);
    line.append(std::to_string(number)).append(".[").append(category).append("] ").append(content);
    line.append("      --< ").append(formatDateTime()).append("\r\n\r\n");

    StyleIndex index = styleForColour(colour);
    ConsoleView *view = currentView();
    if (view) view->append(console.styles[static_cast<std::size_t>(index)], index, line);

    // Counted whether or not a view is set, so the counter wraps after 3000 lines even while pane
    // lines are dropped.
    if (++console.paneLines >= kPaneLineLimit) {
        std::string notice =
            "\r\n" + kDashes +
            std::string("\r\n\r\n\xB8\xFC\xB6\xE0\xC7\xEB\xB2\xE9\xBF\xB4\xC8\xD5\xD6\xBE\xCE\xC4\xBC\xFE") +
            kGbkColon + console.logFile.getPath() + "\r\n\r\n" + kDashes + "\r\n\r\n\r\n";
        if (view) view->replaceAll(notice);
        console.paneLines = 0;
    }
}

}  // namespace raven
