// The built ravenhost with the Lag plug-in (lag_plugin.c), in plain console
// mode, in a run directory of the caller's, on ports found free. A port
// found free may be taken before the host binds it: then again on others.
#pragma once

#include "tests/support/child_process.h"
#include "tests/support/dev_certs.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace raven::test {

// sysLines follow the [sys] section's own, each ending in CR LF. Null when
// it would not start; the host's output says why.
inline std::unique_ptr<ChildProcess> startLagHost(const TempDir &dir, const std::string &sysLines,
                                                  std::uint16_t &httpPort, std::uint16_t &httpsPort,
                                                  std::string &output) {
    namespace fs = std::filesystem;
    fs::create_directories(dir.file("plugins"));
    fs::copy_file(LAG_PLUGIN, dir.file("plugins/Lag.so"), fs::copy_options::overwrite_existing);
    if (!provideDevCertificates(dir.path())) return nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        httpPort = freePort();
        httpsPort = freePort();
        writeFile(dir.file("config.ini"), "[sys]\r\nport_http=" + std::to_string(httpPort) + "\r\nport_https=" +
                                              std::to_string(httpsPort) + "\r\nbind_ip=127.0.0.1\r\npublicIp_url=\r\n" +
                                              sysLines + "[plugOn]\r\nLag=1\r\n");
        auto host = std::make_unique<ChildProcess>(
            std::vector<std::string>{RAVENHOST_PATH, "--run-dir", dir.path(), "--console", "plain"});
        bool up = host->readUntil("heart pack url", std::chrono::seconds(60));
        output = host->output();
        if (!up) return nullptr;
        if (output.find("start fail") == std::string::npos) return host;
    }
    return nullptr;
}

}  // namespace raven::test
