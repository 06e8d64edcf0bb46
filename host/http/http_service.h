// HttpService: the two servers (plain HTTP and HTTPS) sharing one set of event
// routines and their TLS contexts; and the operations that
// create, start, stop and tear them down.
//
// Threads: createServersOrFail, startHttp, startHttps, stopServer and teardownServers
// run on the console thread only. The server pointers and sniIndex do not
// change while a server runs; engine threads only read them.
#pragma once

#include "host/http/socket_engine.h"

#include <atomic>
#include <memory>
#include <string>

namespace raven {

class HttpEvents;

struct HttpService {
    std::unique_ptr<HttpEvents> listener;  // the event routines both servers share
    std::unique_ptr<SocketEngine> httpServer;
    std::unique_ptr<SocketEngine> httpsServer;
    std::atomic<int> httpRunning{0};
    std::atomic<int> httpsRunning{0};
    int sniIndex = 0;

    HttpService();
    ~HttpService();
};

// The process-wide instance.
HttpService &httpService();

// "http" for the plain server, "https" for any other (none included).
const char *protocolName(const SocketEngine *server);

// Creates both servers, the TLS contexts and the event routines.
// False (after the red "SPECIAL_SERVER_INDEX < 0" line) when the second TLS
// context cannot be added: the caller ends the program through its teardown.
bool createServersOrFail();

// 1 started, 0 failed (errorText set: "error http > desc<code>"), -1 already running.
// Binds to the bind_ip setting, else the local IPv4 address. Port 0 with
// portGiven 1 takes any free port (tests).
int startHttp(int port, int portGiven, std::string &errorText);
int startHttps(int port, int portGiven, std::string &errorText);
// isHttp 1: the HTTP server, 0: the HTTPS server. 1 stopped, 0 refused.
// A running server drains first, for at most drain_seconds from the drain's start.
int stopServer(int isHttp);
// Both running servers stop accepting and begin draining together, so that
// stopping one after the other neither keeps the second listening nor
// waits twice.
void drainServers();
void teardownServers();

}  // namespace raven
