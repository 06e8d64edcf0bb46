// devstore [--port P] [--bind ADDR] [--root DIR] [--bucket B] [--user U]
//          [--password PW] [--config PLUGIN_CONFIG_INI] [--host-url URL] [--run-dir DIR]
//          [--delay-ms MS]
// Serves the store interface of dev_store.h until killed. --config takes
// bucket, user and password from the plug-in's config.ini ("upyun"), so that
// the password need not appear on a command line, and the port from its
// api_root; explicit options win. --delay-ms holds every answer that long,
// a slow store for benchmarks of the hosts in front of it.
// Prints "devstore listening on http://ADDR:PORT" once it accepts connections.
#include <utility>  // before any Boost.Asio header

#include "common/local_address.h"
#include "common/markers.h"
#include "common/profile.h"
#include "common/run_dir.h"
#include "tools/devstore/dev_store.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using raven::devstore::DevStore;
using raven::devstore::DevStoreConfig;

constexpr int kIdleSeconds = 30;               // an idle keep-alive connection is closed after this
constexpr std::size_t kBodyLimit = 64u << 20;  // largest page accepted

void usage() {
    std::cerr << "usage: devstore [--port P] [--bind ADDR] [--root DIR] [--bucket B] [--user U] [--password PW]\n"
                 "                [--config PLUGIN_CONFIG_INI] [--host-url URL] [--run-dir DIR] [--delay-ms MS]\n";
}

// One connection, on its own thread: requests in order until the peer closes,
// stays idle too long, or asks to close.
void serveConnection(tcp::socket socket, DevStore &store, std::chrono::milliseconds delay) {
    timeval idle{kIdleSeconds, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
        beast::http::request_parser<beast::http::string_body> parser;
        parser.body_limit(kBodyLimit);
        beast::http::read(socket, buffer, parser, ec);
        if (ec) break;
        auto response = store.handle(parser.get());
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        bool keepAlive = response.keep_alive();
        beast::http::write(socket, response, ec);
        if (ec || !keepAlive) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

// The address the host's forms post to: its bind_ip (or local address) and port_http.
std::string defaultHostUrl(const std::string &runDir) {
    const std::string config = runDir + "/config.ini";
    std::string ip = raven::profileRead(config, "sys", "bind_ip");
    if (ip.empty()) ip = raven::localIpv4Address();
    if (ip.empty()) ip = "127.0.0.1";
    std::string port = raven::profileRead(config, "sys", "port_http", "80");
    return "http://" + ip + (port == "80" ? std::string() : ":" + port);
}

}  // namespace

int main(int argc, char **argv) {
    std::map<std::string, std::string> opts;
    for (int i = 1; i < argc; ++i) {
        std::string key = argv[i];
        if (key == "--help" || key == "-h") {
            usage();
            return 0;
        }
        if (key.rfind("--", 0) != 0 || i + 1 >= argc) {
            usage();
            return 2;
        }
        opts[key.substr(2)] = argv[++i];
    }
    static const char *const kKnown[] = {"port", "bind", "root", "bucket", "user", "password", "config", "host-url", "run-dir",
                                         "delay-ms"};
    for (const auto &[key, value] : opts) {
        bool known = false;
        for (const char *k : kKnown) known = known || key == k;
        if (!known) {
            usage();
            return 2;
        }
    }

    const std::string runDir = opts.count("run-dir") ? opts["run-dir"] : raven::executableDirectory();
    DevStoreConfig config;
    if (opts.count("config")) {
        config.bucket = raven::profileRead(opts["config"], "upyun", "bucket");
        config.user = raven::profileRead(opts["config"], "upyun", "user");
        config.password = raven::profileRead(opts["config"], "upyun", "password");
        // Listen where the plug-in sends its store requests, unless told otherwise.
        std::string apiRoot = raven::profileRead(opts["config"], "upyun", "api_root");
        if (!opts.count("port") && apiRoot.rfind("http://", 0) == 0) opts["port"] = std::to_string(raven::urlPort(apiRoot));
    }
    if (opts.count("bucket")) config.bucket = opts["bucket"];
    if (opts.count("user")) config.user = opts["user"];
    if (opts.count("password")) config.password = opts["password"];
    config.root = opts.count("root") ? opts["root"] : runDir + "/devstore-data";
    config.hostUrl = opts.count("host-url") ? opts["host-url"] : defaultHostUrl(runDir);
    int delayMs = 0;
    try {
        delayMs = opts.count("delay-ms") ? std::stoi(opts["delay-ms"]) : 0;
    } catch (const std::exception &) {
        delayMs = -1;
    }
    if (delayMs < 0 || delayMs > 60000) {
        std::cerr << "devstore: --delay-ms takes 0 to 60000\n";
        return 2;
    }
    if (config.bucket.empty()) {
        std::cerr << "devstore: no bucket (give --bucket or --config)\n";
        return 2;
    }

    try {
        DevStore store(config);
        asio::io_context io;
        tcp::endpoint endpoint(asio::ip::make_address(opts.count("bind") ? opts["bind"] : "127.0.0.1"),
                               static_cast<unsigned short>(std::stoi(opts.count("port") ? opts["port"] : "8090")));
        tcp::acceptor acceptor(io, endpoint);
        std::cout << "devstore listening on http://" << acceptor.local_endpoint().address().to_string() << ":"
                  << acceptor.local_endpoint().port() << " (bucket " << config.bucket << ", data "
                  << config.root << ", forms post to " << config.hostUrl << ")" << std::endl;
        for (;;) {
            tcp::socket socket(io);
            beast::error_code ec;
            acceptor.accept(socket, ec);
            if (ec) continue;
            // Connection threads live until their peer goes; the process ends by signal.
            std::thread(serveConnection, std::move(socket), std::ref(store), std::chrono::milliseconds(delayMs)).detach();
        }
    } catch (const std::exception &e) {
        std::cerr << "devstore: " << e.what() << "\n";
        return 1;
    }
}
