// ravenwatch [--run-dir DIR] [--console tui|plain] [--interval SECONDS]
#pragma once

#include <optional>
#include <string>

namespace raven {

enum class WatchConsole { Automatic, FullScreen, Plain };

struct WatchOptions {
    std::optional<std::string> runDir;
    WatchConsole console = WatchConsole::Automatic;
    int intervalSeconds = 15;
    bool help = false;
    std::string error;  // not empty: the command line was not understood
};

WatchOptions parseWatchOptions(int argc, const char *const *argv);

extern const char *const kWatchUsage;

}  // namespace raven
