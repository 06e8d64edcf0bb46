// A throwaway PostgreSQL server for one test: a cluster made by Debian's
// initdb in a temporary directory, listening on 127.0.0.1 at a free port
// with its socket in the same directory, trust authentication for user
// "raven", database "postgres". Stopped and removed by the destructor.
// initdb refuses root, so under root every server program runs as the
// "postgres" user (runuser), with the directory handed to it. A test killed
// before its destructor runs (a time-out) leaves no server behind: a small
// watcher stops it once the test process is gone.
//
// Not thread-safe: one test thread drives it.
#pragma once

#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <spawn.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace raven::test {

class PostgresServer {
public:
    // Debian's server programs, newest version first; empty when not installed.
    static std::string binDir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        std::string best;
        for (const auto &entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
            std::string bin = entry.path().string() + "/bin";
            if (fs::exists(bin + "/initdb") && fs::exists(bin + "/pg_ctl") && bin > best) best = bin;
        }
        return best;
    }

    PostgresServer() : bin_(binDir()), port_(freePort()) {}
    ~PostgresServer() {
        if (frozen_) freeze(false);
        if (running_) stop();
    }
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    // initdb and the first start; false (see log()) on any failure.
    bool start() {
        if (bin_.empty()) return fail("no PostgreSQL server programs under /usr/lib/postgresql");
        if (::geteuid() == 0) {
            passwd *pw = ::getpwnam("postgres");
            if (!pw) return fail("running as root and there is no postgres user");
            if (::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return fail("chown of the temp dir");
        }
        if (!runServerProgram({bin_ + "/initdb", "-D", data(), "-U", "raven", "-A", "trust", "-E", "UTF8",
                               "--locale=C", "--no-sync"}))
            return false;
        watchForExit();
        return resume();
    }
    // The server again on the same port and data, after stop().
    bool resume() {
        running_ = runServerProgram({bin_ + "/pg_ctl", "-D", data(), "-l", dir_.file("server.log"), "-w", "-t", "60",
                                     "-o",
                                     "-p " + std::to_string(port_) + " -k " + dir_.path() +
                                         " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=60",
                                     "start"});
        return running_;
    }
    // Immediate shutdown: clients see their connections drop, as in a crash.
    bool stop() {
        bool ok = runServerProgram({bin_ + "/pg_ctl", "-D", data(), "-m", "immediate", "-w", "-t", "60", "stop"});
        running_ = !ok;
        return ok;
    }

    // Stops (SIGSTOP) or resumes (SIGCONT) one backend, or the postmaster and
    // every process it started when backend is 0: a server whose kernel still
    // takes connections and acknowledges bytes, but that says nothing.
    bool freeze(bool frozen, pid_t backend = 0) {
        std::vector<pid_t> pids;
        if (backend != 0) {
            pids.push_back(backend);
        } else {
            std::string head = readFile(data() + "/postmaster.pid");
            pid_t postmaster = static_cast<pid_t>(std::atoi(head.c_str()));
            if (postmaster <= 0) return fail("no postmaster.pid");
            pids.push_back(postmaster);
            std::error_code ec;
            for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
                std::string stat = readFile(entry.path().string() + "/stat");
                std::size_t close = stat.rfind(')');  // the name in parentheses may hold spaces
                if (close == std::string::npos) continue;
                int parent = 0;
                if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) == 1 && parent == postmaster)
                    pids.push_back(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
            }
        }
        if (frozen) frozen_ = true;  // the destructor resumes even a half-frozen server
        for (pid_t pid : pids)
            if (::kill(pid, frozen ? SIGSTOP : SIGCONT) != 0 && errno != ESRCH)  // a child that just ended
                return fail("cannot signal " + std::to_string(pid) + ": " + std::strerror(errno));
        frozen_ = frozen;
        return true;
    }

    std::uint16_t port() const { return port_; }
    std::string url() const { return "postgresql://raven@127.0.0.1:" + std::to_string(port_) + "/postgres"; }
    // What went wrong, with the server's own log.
    std::string log() const { return problem_ + "\n" + readFile(dir_.file("server.log")); }

    // Runs statements (several allowed) on a connection of its own; the
    // first value of the last result, or "ERROR: ..." when they failed.
    std::string sql(const std::string &statements) const {
        std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url().c_str()), &PQfinish);
        if (PQstatus(conn.get()) != CONNECTION_OK) return "ERROR: " + std::string(PQerrorMessage(conn.get()));
        std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), statements.c_str()), &PQclear);
        ExecStatusType status = PQresultStatus(r.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            return "ERROR: " + std::string(PQresultErrorMessage(r.get()));
        if (PQntuples(r.get()) == 0 || PQnfields(r.get()) == 0) return {};
        return PQgetvalue(r.get(), 0, 0);
    }

private:
    std::string data() const { return dir_.file("data"); }
    std::string asServerUser() const { return ::geteuid() == 0 ? "/usr/sbin/runuser -u postgres -- " : ""; }
    // Detached, its output nowhere (the test's own pipes close when it ends).
    void watchForExit() {
        const std::string script = "while kill -0 " + std::to_string(::getpid()) + " 2>/dev/null; do sleep 1; done; " +
                                   asServerUser() + bin_ + "/pg_ctl -D " + data() + " -m immediate -w stop; rm -rf " +
                                   dir_.path();
        const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        pid_t pid = -1;
        ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char **>(argv), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    bool fail(const std::string &why) {
        problem_ += why + "\n";
        return false;
    }
    bool runServerProgram(std::vector<std::string> argv) {
        if (::geteuid() == 0) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
        ChildProcess child(argv);
        if (!child.started()) return fail("cannot start " + argv[0]);
        child.closeInput();
        child.readUntil("\x01never printed\x01", std::chrono::seconds(90));  // drains stdout until it closes
        auto code = child.waitExit(std::chrono::seconds(90));
        if (code != 0) return fail(argv.back() + " failed: " + child.output());
        return true;
    }

    const std::string bin_;
    const std::uint16_t port_;
    TempDir dir_;
    bool running_ = false;
    bool frozen_ = false;  // some process stopped by freeze()
    std::string problem_;
};

}  // namespace raven::test
