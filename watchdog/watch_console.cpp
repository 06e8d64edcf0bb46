/*
 * Writes the watchdog's title and label lines to stdout, converted from GBK to UTF-8, either once
 * as plain lines or on the terminal's alternate screen; gFullScreen remembers the choice so that
 * closeWatchConsole leaves the alternate screen only when openWatchConsole entered it.
 */
#include "watchdog/watch_console.h"

#include <unistd.h>

#include <string>

#include "common/encoding.h"

namespace raven {
namespace {

bool gFullScreen = false;  // main thread only

void writeOut(const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        // A failed or zero-length write drops the rest of the text instead of retrying.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void openWatchConsole(bool fullScreen) {
    gFullScreen = fullScreen;
    std::string text;
    if (fullScreen) text += "\x1b[?1049h\x1b[2J\x1b[H\x1b[1m" + gbkToUtf8Text(kWatchTitle) + "\x1b[0m\n\n";
    else text += gbkToUtf8Text(kWatchTitle) + "\n";
    for (const std::string &line : kWatchLabelLines) text += gbkToUtf8Text(line) + "\n";
    writeOut(text);
}

void watchConsoleLine(const std::string &line) { writeOut(gbkToUtf8Text(line) + "\n"); }

void closeWatchConsole() {
    if (gFullScreen) writeOut("\x1b[?1049l");
    gFullScreen = false;
}

}  // namespace raven
