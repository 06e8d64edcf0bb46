/*
 * Derives ravenwatch's settings from the run directory: resolves it the way /proc/PID/exe shows
 * paths, places the host inside it and joins the heartbeat URL from the sys keys of config.ini.
 */
#include "watchdog/watch_settings.h"

#include <stdlib.h>

#include <memory>

#include "common/local_address.h"
#include "common/profile.h"

namespace raven {
namespace {

// /proc/PID/exe gives resolved paths: compare against the resolved folder.
std::string resolvedFolder(const std::string &dir) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(dir.c_str(), nullptr), &::free);
    // When realpath fails, the folder is kept as it was given.
    std::string path = real ? std::string(real.get()) : dir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

WatchSettings readWatchSettings(const std::string &runDir) {
    WatchSettings settings;
    settings.runDir = resolvedFolder(runDir);
    settings.hostPath = settings.runDir + "/ravenhost";
    const std::string config = settings.runDir + "/config.ini";
    std::string address = profileRead(config, "sys", "bind_ip");
    if (address.empty()) address = localIpv4Address();
    settings.heartbeatUrl =
        "http://" + address + ":" + profileRead(config, "sys", "port_http") + profileRead(config, "sys", "heartPack_url");
    return settings;
}

}  // namespace raven
