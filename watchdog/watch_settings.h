// What ravenwatch reads once at start: where the host lives and the heartbeat
// URL it answers on, from the shared config.ini (section sys).
#pragma once

#include <string>

namespace raven {

struct WatchSettings {
    std::string runDir;        // absolute, without a trailing '/'
    std::string hostPath;      // runDir + "/ravenhost"
    std::string heartbeatUrl;  // "http://" + address + ":" + port_http + heartPack_url
};

// port_http and heartPack_url have no defaults here (empty stays empty); the
// address is bind_ip when set, else the machine's first IPv4 address.
WatchSettings readWatchSettings(const std::string &runDir);

}  // namespace raven
