// The two TLS contexts of the HTTPS server: the default one and the one for
// clients that name a server (SNI). Certificate paths are under the run
// directory; the key passwords are the settings ssl_key_password and
// ssl_key_password2.
#pragma once

#include <string_view>

namespace raven {

class SocketEngine;

// Sets both contexts up on `server`; the index of the second (negative on failure).
int setupTlsContexts(SocketEngine &server);

// Loads both contexts again, the passwords read now, and puts them in service
// for new handshakes: "cert reload success." (yellow), or the set in service
// stays and a red line names the file that failed and why. Under
// "server/https"; console thread. False on a fault.
bool reloadTlsContexts(SocketEngine &server);

// The context for a client that named a server: the second one, whatever the name.
int serverNameRoutine(std::string_view serverName);

}  // namespace raven
