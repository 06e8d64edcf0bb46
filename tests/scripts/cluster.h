// The cluster of scripts/run-cluster.sh for one test: PostgreSQL, devstore,
// hosts with watchdogs and HAProxy, started from the staged run directory into
// a temporary directory, with short poll and check intervals. The script stops
// everything when the fixture ends it (SIGTERM) or when the test process is
// gone. Helpers reach the parts: requests through the balancer from a chosen
// loopback address, HAProxy's view of its servers, the hosts' processes and
// the link table.
//
// Not thread-safe except where noted: one test thread drives it.
#pragma once

#include "tests/support/host_process.h"
#include "tests/support/free_port.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

#include <libpq-fe.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace raven::test {

// What HAProxy reports of one server: "UP", "DOWN", "MAINT", ... and the
// sessions it has sent there so far.
struct ServerState {
    std::string status;
    long sessions = 0;
};

class Cluster {
public:
    // hostSys: more [sys] lines for every host.
    explicit Cluster(const std::string &hostSys, int hosts = 3) : hosts_(hosts) {
        ::chmod(dir_.path().c_str(), 0711);  // the postgres user reaches its data directory inside
        ::setenv("CLUSTER_HOSTS", std::to_string(hosts).c_str(), 1);
        ::setenv("CLUSTER_PORT", std::to_string(freePort()).c_str(), 1);
        ::setenv("CLUSTER_TLS_PORT", std::to_string(freePort()).c_str(), 1);
        ::setenv("CLUSTER_WATCH_INTERVAL", "1", 1);
        ::setenv("CLUSTER_CHECK_MS", "300", 1);
        ::setenv("CLUSTER_HOST_SYS", hostSys.c_str(), 1);
        ::setenv("CLUSTER_PARENT", std::to_string(::getpid()).c_str(), 1);
        script_ = std::make_unique<LoggedProcess>(
            std::vector<std::string>{std::string(RAVEN_TEST_SOURCE_DIR) + "/scripts/run-cluster.sh",
                                     RAVEN_TEST_DIST_DIR, dir_.file("cluster")},
            dir_.file("run-cluster.txt"));
        ready_ = script_->waitForOutput("cluster ready", std::chrono::seconds(240));
        std::istringstream lines(readFile(dir_.file("cluster/cluster.env")));
        for (std::string line; std::getline(lines, line);)
            if (auto eq = line.find('='); eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    ~Cluster() {
        script_->signal(SIGTERM);
        script_->waitStatus(std::chrono::seconds(120));
    }
    Cluster(const Cluster &) = delete;
    Cluster &operator=(const Cluster &) = delete;

    bool ready() const { return ready_; }
    // The script's output and every host's console, for failure messages.
    std::string output() const {
        std::string all = script_->output();
        for (int i = 1; i <= hosts_; ++i)
            all += "\n--- host " + std::to_string(i) + "\n" + readFile(hostDir(i) + "/log/ravenhost-console.txt");
        return all + "\n--- haproxy\n" + readFile(dir_.file("cluster/haproxy.log"));
    }
    std::string get(const std::string &key) const {
        auto it = env_.find(key);
        return it == env_.end() ? std::string() : it->second;
    }
    std::uint16_t frontPort() const { return portOf(get("FRONT")); }
    std::string hostDir(int i) const { return get("HOST_" + std::to_string(i) + "_DIR"); }
    std::uint16_t hostPort(int i) const {
        return static_cast<std::uint16_t>(std::atoi(get("HOST_" + std::to_string(i) + "_PORT").c_str()));
    }
    // The first authorisation code of the hosts' Linkwisp.
    std::string code() const { return get("CODES").substr(0, get("CODES").find(',')); }

    // One request through the balancer on a fresh connection from localIp;
    // nullopt when no answer came within timeout. Any thread.
    std::optional<Answer> ask(const std::string &request, const char *localIp,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        Socket s = connectLoopback(frontPort(), 0, localIp);
        std::string buffer;
        if (!s.valid() || !sendAll(s.fd(), request)) return std::nullopt;
        return readAnswer(s.fd(), buffer, timeout);
    }

    // HAProxy's HTTP servers by name ("host-1", ...), from its admin socket.
    std::map<std::string, ServerState> servers() const {
        std::map<std::string, ServerState> states;
        std::istringstream csv(adminCommand("show stat"));
        for (std::string line; std::getline(csv, line);) {
            std::vector<std::string> f;
            std::stringstream fields(line);
            for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
            if (f.size() > 17 && f[0] == "hosts" && f[1].rfind("host-", 0) == 0)
                states[f[1]] = {f[17], std::atol(f[7].c_str())};
        }
        return states;
    }
    // True once HAProxy's status of host i starts with `status` (bounded).
    bool waitForStatus(int i, const std::string &status, std::chrono::seconds timeout) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (servers()["host-" + std::to_string(i)].status.rfind(status, 0) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // A command on HAProxy's admin socket, and its reply.
    std::string adminCommand(const std::string &command) const {
        Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = get("HAPROXY_SOCKET");
        if (!s.valid() || path.size() >= sizeof addr.sun_path) return {};
        path.copy(addr.sun_path, path.size());
        if (::connect(s.fd(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            !sendAll(s.fd(), command + "\n"))
            return {};
        std::string reply;
        char chunk[4096];
        for (ssize_t n; (n = ::recv(s.fd(), chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
        return reply;
    }

    // The processes running host i's own ravenhost.
    std::vector<pid_t> hostPids(int i) const {
        std::vector<pid_t> pids;
        struct stat binary {};
        if (::stat((hostDir(i) + "/ravenhost").c_str(), &binary) != 0) return pids;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
            struct stat exe {};
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (::stat((entry.path() / "exe").c_str(), &exe) == 0 && exe.st_dev == binary.st_dev &&
                exe.st_ino == binary.st_ino)
                pids.push_back(static_cast<pid_t>(std::stol(name)));
        }
        return pids;
    }

    // The short paths in the link table; "ERROR: ..." on its own when it cannot be read.
    std::set<std::string> linkPaths() const {
        std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(get("PG_URL").c_str()), &PQfinish);
        if (PQstatus(conn.get()) != CONNECTION_OK) return {"ERROR: " + std::string(PQerrorMessage(conn.get()))};
        std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), "SELECT su_url FROM su_url"), &PQclear);
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return {"ERROR: " + std::string(PQresultErrorMessage(r.get()))};
        std::set<std::string> paths;
        for (int row = 0; row < PQntuples(r.get()); ++row) paths.insert(PQgetvalue(r.get(), row, 0));
        return paths;
    }
    // PostgreSQL stopped at once (clients see their connections drop) and
    // started again with the same settings; true when both steps succeeded.
    bool restartDatabase() const {
        const std::string asServerUser = ::geteuid() == 0 ? "/usr/sbin/runuser -u postgres -- " : "";
        const std::string command = asServerUser + get("PG_BIN") + "/pg_ctl -D " + get("PG_DATA") +
                                    " -m immediate -w -t 60 restart >/dev/null 2>&1";
        return !get("PG_BIN").empty() && std::system(command.c_str()) == 0;
    }

private:
    static std::uint16_t portOf(const std::string &url) {
        auto colon = url.rfind(':');
        return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1));
    }

    const int hosts_;
    TempDir dir_;
    std::unique_ptr<LoggedProcess> script_;
    bool ready_ = false;
    std::map<std::string, std::string> env_;
};

}  // namespace raven::test
