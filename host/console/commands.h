// The command interpreter: one typed line (GBK) is echoed, split into words
// and run as a "sys", "server" or "plug" command, or handed to the plug-ins.
// Runs on the console thread, one line at a time.
#pragma once

#include <string_view>

namespace raven {

void runCommandLine(std::string_view line);

// The answer to "sys order", one console line.
extern const std::string_view kOrderList;

}  // namespace raven
