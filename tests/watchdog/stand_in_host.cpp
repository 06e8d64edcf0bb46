// A stand-in for ravenhost in watchdog tests: reads port_http, heartPack_url
// and bind_ip from the run directory's config.ini and answers a GET of the
// heartbeat path with 200 "OK", anything else with 404. Like the real host it
// keeps running when its port is taken. Takes --run-dir DIR; ignores the rest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/profile.h"
#include "common/run_dir.h"

int main(int argc, char **argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--run-dir") raven::setRunDirectory(argv[i + 1]);
    ::signal(SIGPIPE, SIG_IGN);
    const std::string config = raven::runPath("config.ini");
    const int port = raven::textToInt(raven::profileRead(config, "sys", "port_http", "80"));
    const std::string path = raven::profileRead(config, "sys", "heartPack_url", "/api/this/heart");
    std::string address = raven::profileRead(config, "sys", "bind_ip", "127.0.0.1");

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
        std::printf("start fail: port(%d)\n", port);
        std::fflush(stdout);
        for (;;) ::pause();
    }
    std::printf("start success: port(%d)\n", port);
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string request;
        char chunk[2048];
        ssize_t n;
        while (request.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
            request.append(chunk, static_cast<std::size_t>(n));
        bool heartbeat = request.rfind("GET " + path + " ", 0) == 0;
        std::string answer = heartbeat ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK"
                                       : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
        }
        ::close(fd);
    }
}
