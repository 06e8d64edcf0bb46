// A run directory for the real host with Linkwisp as the build stages it, the
// plug-in's settings pointed at a devstore on a port of its own.
#pragma once

#include "tests/support/dev_certs.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace raven::test {

struct LinkwispRunDir {
    TempDir run;
    std::string httpPort = std::to_string(freePort());
    std::string httpsPort = std::to_string(freePort());
    std::string storePort = std::to_string(freePort());
    std::string host = "http://127.0.0.1:" + httpPort;
    std::string store = "http://127.0.0.1:" + storePort;

    // hostSys: further [sys] lines of the host's config.ini; codes: the
    // plug-in's superPassword. False when a step of the staging failed.
    bool stage(const std::string &hostSys, const std::string &codes) {
        namespace fs = std::filesystem;
        if (!provideDevCertificates(run.path())) return false;
        writeFile(run.file("config.ini"), "[sys]\r\nport_http=" + httpPort + "\r\nport_https=" + httpsPort +
                                              "\r\nbind_ip=127.0.0.1\r\npublicIp_url=\r\n" + hostSys +
                                              "[plugOn]\r\nLinkwisp=1\r\n");
        fs::create_directories(run.file("plugins"));
        fs::copy_file(LINKWISP_SO, run.file("plugins/Linkwisp.so"));
        const std::string stageScript = "'" + std::string(LINKWISP_SOURCE_DIR) + "/stage.sh' '" +
                                        RAVEN_TEST_SOURCE_DIR + "' '" + run.path() + "'";
        if (std::system(stageScript.c_str()) != 0 || !fs::exists(run.file("plugins/Linkwisp/data.db"))) return false;
        writeFile(run.file("plugins/Linkwisp/config.ini"),
                  "[sys]\r\nurl_root=/p\r\nurl_base=" + store + "\r\nurl_creat=" + store + "/form/creat\r\nurl_set=" +
                      store + "/form/set\r\nsuperPassword=" + codes + "\r\n[upyun]\r\nbucket=site\r\n"
                      "user=op\r\npassword=store-pw\r\napi_root=" + store + "\r\npurge_root=" + store + "\r\n");
        return true;
    }
};

}  // namespace raven::test
