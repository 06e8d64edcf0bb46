// ravenhost [--run-dir DIR] [--console tui|plain] [--help] [--version]
#pragma once

#include <optional>
#include <string>

namespace raven {

enum class ConsoleMode { Automatic, FullScreen, Plain };

struct HostOptions {
    std::optional<std::string> runDir;
    ConsoleMode console = ConsoleMode::Automatic;
    bool help = false;
    bool version = false;
    std::string error;  // not empty: the command line was not understood
};

HostOptions parseHostOptions(int argc, const char *const *argv);

extern const char *const kHostUsage;

}  // namespace raven
