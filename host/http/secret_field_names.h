// The form fields whose values debug lines hide, as loaded plug-ins name them
// (RavenHostExtras::secretFields). Names are only ever added: a field a freed
// plug-in named stays hidden, since hiding too much costs nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace raven {

// Names lower-cased, each once, in the order first declared.
using SecretFieldNames = std::vector<std::string>;

// Adds names joined by ','; blanks around a name are dropped, empty ones
// skipped. Any thread.
void declareSecretFields(std::string_view commaSeparated);

// The names declared so far: a snapshot later declarations leave alone. Any thread.
std::shared_ptr<const SecretFieldNames> secretFieldNames();

}  // namespace raven
