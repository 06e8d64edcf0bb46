#include "host/http/tls_contexts.h"

#include "common/run_dir.h"
#include "host/http/http_service.h"
#include "host/http/http_settings.h"
#include "host/http/socket_engine.h"

namespace raven {

int setupTlsContexts(SocketEngine &server) {
    server.setupTlsContext(1, runPath("ssl-cert/server.cer"), runPath("ssl-cert/server.key"),
                           httpSetting("ssl_key_password", "860271"), runPath("ssl-cert/ca.crt"), serverNameRoutine);
    return server.addTlsContext(0, runPath("ssl-cert/server2.cer"), runPath("ssl-cert/server2.key"),
                                httpSetting("ssl_key_password2", "vqzk"), runPath("ssl-cert/ca2.crt"));
}

int serverNameRoutine(std::string_view) { return httpService().sniIndex; }

}  // namespace raven
