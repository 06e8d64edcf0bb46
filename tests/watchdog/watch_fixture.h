// Run folders with a heartbeat-answering ravenhost stand-in, and the child
// processes the watchdog tests start. Everything started is killed at the end.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"
#include "watchdog/host_processes.h"

namespace raven::test {

// Waits for a condition the test cannot be told about, checking every 100 ms
// up to a generous limit. True when it came.
inline bool eventually(const std::function<bool()> &condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

inline bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A child of this process has ended; it is left for its own wait to reap.
inline bool ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

// One run folder: config.ini with free ports on 127.0.0.1 and a copy of a host
// program as "ravenhost": the stand-in by default, or the real host (with the
// staged development certificates beside it).
class RunFolder {
public:
    explicit RunFolder(const std::string &hostProgram = STAND_IN_HOST_PATH) {
        newPorts();
        std::filesystem::copy_file(hostProgram, hostPath());
        std::filesystem::create_directories(dir_.file("log"));
        if (const char *dist = std::getenv("RAVEN_DIST_DIR"); dist && std::filesystem::exists(std::string(dist) + "/ssl-cert"))
            std::filesystem::copy(std::string(dist) + "/ssl-cert", dir_.file("ssl-cert"));
    }
    ~RunFolder() {
        // Every copy still running from here, whoever started it.
        for (int round = 0; round < 3; ++round) {
            for (pid_t pid : hostProcessIds(hostPath())) {
                ::kill(pid, SIGCONT);
                ::kill(pid, SIGKILL);
            }
            reapChildren();
        }
    }
    RunFolder(const RunFolder &) = delete;
    RunFolder &operator=(const RunFolder &) = delete;

    const std::string &path() const { return dir_.path(); }
    std::string file(const std::string &name) const { return dir_.file(name); }
    std::string hostPath() const { return dir_.file("ravenhost"); }
    std::string heartbeatUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/this/heart"; }
    // Other ports found free, written to config.ini: for a start again after a
    // clash (a watchdog reads them when it starts).
    void newPorts() {
        port_ = freePort();
        writeFile(dir_.file("config.ini"), "[sys]\r\nport_http=" + std::to_string(port_) +
                                               "\r\nport_https=" + std::to_string(freePort()) +
                                               "\r\nheartPack_url=/api/this/heart\r\nbind_ip=127.0.0.1"
                                               "\r\npublicIp_url=\r\n");
    }
    // A host started by a watchdog told so in its console output.
    bool clashed() const { return readFile(dir_.file("log/ravenhost-console.txt")).find("start fail") != std::string::npos; }

    // Starts a host and waits for its ports. A port found free may be taken
    // before the host binds it: then it is killed and started again on other
    // ports, up to 3 times. besideAnother: a host of this folder already holds
    // the ports, so this one is meant to find them taken.
    pid_t startHost(bool besideAnother = false) {
        pid_t pid = -1;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::string output = dir_.file("log/test-host-" + std::to_string(++starts_) + ".txt");
            pid = spawnProgram({hostPath(), "--run-dir", path(), "--console", "plain"}, output);
            if (pid <= 0 || besideAnother) return pid;
            // The stand-in says "start success"; the real host has tried both ports once it names the heartbeat.
            bool clash = false;
            eventually([&] {
                const std::string shown = readFile(output);
                clash = shown.find("start fail") != std::string::npos;
                return clash || shown.find("start success: port") != std::string::npos ||
                       shown.find("heart pack url") != std::string::npos || ended(pid);
            }, std::chrono::seconds(60));
            if (!clash) return pid;
            ::kill(pid, SIGKILL);
            eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
            newPorts();
        }
        return pid;
    }
    // What the hosts this fixture started wrote, for a failure message.
    std::string hostOutput() const {
        std::string all;
        for (int i = 1; i <= starts_; ++i) all += readFile(dir_.file("log/test-host-" + std::to_string(i) + ".txt"));
        return all;
    }

private:
    TempDir dir_;
    int port_ = 0;
    int starts_ = 0;
};

}  // namespace raven::test
