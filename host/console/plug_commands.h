// The "plug" command family and the lines handed to plug-ins.
#pragma once

#include <string_view>
#include <vector>

namespace raven {

// words[0] is "plug"; only three words make a command, the third is the name.
void plugCommand(const std::vector<std::string_view> &words);

// The whole line to _Event_receiveOrder of every loaded plug-in, running or
// stopped, in table order.
void passLineToPlugins(std::string_view line);

}  // namespace raven
