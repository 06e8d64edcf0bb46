// Which link store a settings generation gets: PostgreSQL when "db" "url" is
// set, else data.db in the plug-in folder (the embedded default).
#pragma once

#include "plugins/linkwisp/link_store.h"
#include "plugins/linkwisp/settings.h"

#include <memory>
#include <string>

namespace raven::linkwisp {

// Never null. A store that cannot be reached still answers every operation
// (nothing found, nothing stored); for a PostgreSQL store that cannot be
// reached or read, problem gets a line for the console, without the
// password. A missing data.db leaves problem empty, as it always has.
std::unique_ptr<LinkStore> openLinkStore(const Settings &settings, const std::string &pluginFolder,
                                         std::string &problem);

}  // namespace raven::linkwisp
