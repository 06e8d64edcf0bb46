// The run directory: where the executable lies (or --run-dir), holding
// config.ini, log/, plugins/ and ssl-cert/. Set once at program start, before
// any other thread exists; read-only afterwards.
#pragma once

#include <string>

namespace raven {

// The folder of /proc/self/exe, without a trailing '/'.
std::string executableDirectory();

// The run directory; the executable's folder until setRunDirectory is called.
const std::string &runDirectory();
void setRunDirectory(std::string dir);

// runDirectory() + "/" + relative.
std::string runPath(const std::string &relative);

}  // namespace raven
