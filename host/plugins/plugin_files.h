// The plug-in files: run directory + "/plugins/" + name + ".so".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace raven {

inline constexpr std::string_view kPluginExtension = ".so";

// The folder plug-ins are loaded from.
std::string pluginDirectory();

// File names (without directory) of the "*.so" files in the plug-in folder,
// in the order the directory listing returns them; empty when there is no folder.
std::vector<std::string> listPluginFiles();

// The same list as plug-in names: file names without ".so".
std::vector<std::string> listPluginNames();

// True when name + ".so" exists in the plug-in folder.
bool pluginFileExists(std::string_view name);

}  // namespace raven
