/*
 * Turns the command line into WatchOptions, stopping at the first argument it cannot take and
 * putting its reason in error; --help only sets a flag, so a later bad argument still yields an
 * error.
 */
#include "watchdog/watch_options.h"

#include <string_view>

namespace raven {

const char *const kWatchUsage =
    "usage: ravenwatch [--run-dir DIR] [--console tui|plain] [--interval SECONDS]\n"
    "  --run-dir DIR       folder of ravenhost and config.ini (default: this program's folder)\n"
    "  --console tui|plain full-screen text or plain lines (default: full screen on a terminal)\n"
    "  --interval SECONDS  wait between heartbeat polls (default 15)\n";

WatchOptions parseWatchOptions(int argc, const char *const *argv) {
    WatchOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Consumes the next word as this option's value; at the end of argv it yields nothing and
        // leaves i where it is.
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--run-dir") {
            auto v = value();
            // The comma expression stores the message, then returns options carrying it.
            if (!v || v->empty()) return options.error = "--run-dir needs a folder", options;
            options.runDir = std::string(*v);
        } else if (arg == "--console") {
            auto v = value();
            // A missing value compares unequal to both words, so it falls through to the error.
            if (v == "tui") options.console = WatchConsole::FullScreen;
            else if (v == "plain") options.console = WatchConsole::Plain;
            else return options.error = "--console takes tui or plain", options;
        } else if (arg == "--interval") {
            auto v = value();
            int seconds = 0;
            // At most six digits keeps seconds below a million, so the sum cannot overflow int;
            // "0" or an empty value fails, "15" gives 15.
            bool digits = v && !v->empty() && v->size() <= 6;
            for (char c : v.value_or("")) {
                if (c < '0' || c > '9') digits = false;
                else seconds = seconds * 10 + (c - '0');
            }
            if (!digits || seconds < 1) return options.error = "--interval takes a whole number of seconds, 1 or more", options;
            options.intervalSeconds = seconds;
        } else {
            return options.error = "unknown argument: " + std::string(arg), options;
        }
    }
    return options;
}

}  // namespace raven
