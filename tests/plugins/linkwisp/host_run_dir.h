// A run directory for the real host with Linkwisp as the build stages it, the
// plug-in's settings pointed at a devstore on a port of its own.
#pragma once

#include "tests/support/child_process.h"
#include "tests/support/dev_certs.h"
#include "tests/support/free_port.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace raven::test {

// True once text is in the output; false after the deadline or the child's end.
inline bool shows(ChildProcess &p, const std::string &text) { return p.readUntil(text, std::chrono::seconds(60)); }
inline bool shows(LoggedProcess &p, const std::string &text) { return p.waitForOutput(text); }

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

    // devstore on this folder's store, its forms posting to the host.
    std::vector<std::string> storeArgv() const {
        return {DEVSTORE_PATH, "--config", run.file("plugins/Linkwisp/config.ini"), "--port", storePort, "--root",
                run.file("store"), "--host-url", host};
    }

    // Starts the host (spawn starts it on this folder) until it names its
    // heartbeat. A port found free may be taken before the host binds it: then
    // again on other ports, up to 3 times. The caller checks the last output.
    template <class Process>
    std::unique_ptr<Process> startHost(const std::function<std::unique_ptr<Process>()> &spawn) {
        std::unique_ptr<Process> started;
        for (int attempt = 0; attempt < 3; ++attempt) {
            started = spawn();
            if (!shows(*started, "heart pack url") || started->output().find("start fail") == std::string::npos)
                return started;
            started.reset();  // killed and reaped
            moveHost();
        }
        return started;
    }

    // devstore, then the host, each again on other ports after a clash; a
    // host moved to other ports gets a devstore whose forms name them.
    template <class Process>
    void startStoreAndHost(const std::function<std::unique_ptr<Process>(const std::vector<std::string> &)> &spawn,
                           std::unique_ptr<Process> &storeProcess, std::unique_ptr<Process> &hostProcess) {
        auto startStore = [&] {
            for (int attempt = 0; attempt < 3; ++attempt) {
                storeProcess.reset();
                storeProcess = spawn(storeArgv());
                if (shows(*storeProcess, "devstore listening on " + store)) return;
                moveStore();  // it ended: its port was taken
            }
        };
        startStore();
        const std::string firstHost = host;
        hostProcess = startHost<Process>([&] {
            return spawn({RAVENHOST_PATH, "--run-dir", run.path(), "--console", "plain"});
        });
        if (host != firstHost) startStore();
    }

private:
    static void replaceAll(const std::string &file, const std::string &from, const std::string &to) {
        std::string text = readFile(file);
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
        writeFile(file, text);
    }
    void moveHost() {
        const std::string oldHttp = httpPort, oldHttps = httpsPort;
        httpPort = std::to_string(freePort());
        httpsPort = std::to_string(freePort());
        host = "http://127.0.0.1:" + httpPort;
        replaceAll(run.file("config.ini"), "port_http=" + oldHttp + "\r\n", "port_http=" + httpPort + "\r\n");
        replaceAll(run.file("config.ini"), "port_https=" + oldHttps + "\r\n", "port_https=" + httpsPort + "\r\n");
    }
    void moveStore() {
        const std::string old = store;
        storePort = std::to_string(freePort());
        store = "http://127.0.0.1:" + storePort;
        replaceAll(run.file("plugins/Linkwisp/config.ini"), old, store);
    }
};

}  // namespace raven::test
