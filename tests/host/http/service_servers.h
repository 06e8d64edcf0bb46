// Both servers of the host for the service tests, in the test's own run
// directory (its config.ini written first): development certificates made
// there, the heartbeat path, protection and the route set, both started on
// free ports.
#pragma once

#include "common/run_dir.h"
#include "host/http/http_service.h"
#include "host/http/request_protection.h"
#include "host/http/request_route.h"
#include "host/http/socket_engine.h"
#include "host/log/host_state.h"
#include "tests/support/temp_dir.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace raven::test {

inline std::uint16_t portOf(SocketEngine *server) {
    std::string address;
    std::uint16_t port = 0;
    server->listenAddress(address, port);
    return port;
}

struct ServiceServers {
    std::uint16_t httpPort = 0, httpsPort = 0;

    // Empty when both serve, else what failed.
    std::string start(const TempDir &runDir, const std::string &heartUrl, RequestRouteFn route) {
        std::string script = std::string(RAVEN_TEST_SOURCE_DIR) + "/scripts/make-dev-certs.sh";
        if (std::system((script + " " + runDir.file("ssl-cert")).c_str()) != 0) return "make-dev-certs.sh failed";
        setRunDirectory(runDir.path());
        hostState().setHeartUrl(heartUrl);
        hostProtection().configure(30, 8);
        setRequestRoute(route);
        if (!createServersOrFail()) return "the servers were not created";
        std::string error;
        if (startHttp(0, 1, error) != 1) return "http: " + error;
        if (startHttps(0, 1, error) != 1) return "https: " + error;
        httpPort = portOf(httpService().httpServer.get());
        httpsPort = portOf(httpService().httpsServer.get());
        return {};
    }

    static void stop() {
        if (httpService().httpRunning) stopServer(1);
        if (httpService().httpsRunning) stopServer(0);
        teardownServers();
    }
};

}  // namespace raven::test
