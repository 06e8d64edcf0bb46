// The "server" command family and the state report it shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace raven {

// words[0] is "server"; "server cert reload" reloads the certificates; a wrong word count or an unknown word does nothing.
void serverCommand(const std::vector<std::string_view> &words);

// "server cert reload", SIGUSR1 and systemctl reload: both certificate sets
// loaded again for new handshakes (tls_contexts.h). Console thread.
void reloadCertificates();

// "server state": listeners, heartbeat path, loaded plug-ins, plug-in files.
std::string buildStateReport();

}  // namespace raven
