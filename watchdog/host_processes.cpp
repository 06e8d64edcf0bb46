#include "watchdog/host_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

extern char **environ;

namespace raven {
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions &) = delete;
    SpawnActions &operator=(const SpawnActions &) = delete;
    posix_spawn_file_actions_t *get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&attributes_);
        // Own session: the child outlives the watchdog and its terminal.
        // Default signal dispositions and an empty mask: the watchdog blocks
        // its stop signals, the child must not inherit that.
        sigset_t all, none;
        ::sigfillset(&all);
        ::sigemptyset(&none);
        ::posix_spawnattr_setsigdefault(&attributes_, &all);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes &) = delete;
    SpawnAttributes &operator=(const SpawnAttributes &) = delete;
    posix_spawnattr_t *get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

pid_t spawnDetached(const std::string &program, std::vector<std::string> args, const std::string &workDir,
                    const std::string &outputPath) {
    SpawnActions actions;
    ::posix_spawn_file_actions_addchdir_np(actions.get(), workDir.c_str());
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // posix_spawn waits for the child's exec: a FIFO or a link planted at the
    // output must fail the start, not block the watchdog or feed another file.
    ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, outputPath.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0640);
    ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
    SpawnAttributes attributes;
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ) != 0) return -1;
    return pid;
}

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string exeOf(const char *pid) {
    std::string link = std::string("/proc/") + pid + "/exe";
    char target[4096];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // A full buffer may be a cut path: no match rather than a wrong one.
    return n > 0 && static_cast<std::size_t>(n) < sizeof target ? std::string(target, static_cast<std::size_t>(n))
                                                                 : std::string();
}

// The process runs the file at path itself (same device and inode).
bool runsFile(const char *pid, const std::string &path) {
    struct stat running {}, file {};
    return ::stat((std::string("/proc/") + pid + "/exe").c_str(), &running) == 0 &&
           ::stat(path.c_str(), &file) == 0 && running.st_dev == file.st_dev && running.st_ino == file.st_ino;
}

bool writeAll(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A name no one can have prepared: ".NAME." and 16 random hex digits.
std::string freshName(const std::string &name) {
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
    std::string out = "." + name + ".";
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

// Puts text at dir/name as a new file: written under a fresh name, created
// exclusively (O_EXCL never opens what is there, O_NOFOLLOW never follows a
// link), then renamed over name, which replaces a planted link or FIFO
// instead of writing through it.
bool replaceFile(const std::string &dir, const std::string &name, const std::string &text) {
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0) return false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string temp = freshName(name);
        if (temp.empty()) return false;
        Fd fd(::openat(dirFd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (fd.get() < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        // umask may take bits away; nothing may add group or world access.
        bool ok = ::fchmod(fd.get(), 0700) == 0 && writeAll(fd.get(), text) &&
                  ::renameat(dirFd.get(), temp.c_str(), dirFd.get(), name.c_str()) == 0;
        if (!ok) ::unlinkat(dirFd.get(), temp.c_str(), 0);
        return ok;
    }
    return false;
}

// Blocks until every process is gone or the limit passes; pidfds make this a
// plain wait on their exits.
void waitUntilGone(const std::vector<Fd> &pidfds, std::chrono::milliseconds limit) {
    std::vector<pollfd> pending;
    for (const Fd &fd : pidfds)
        if (fd.get() >= 0) pending.push_back({fd.get(), POLLIN, 0});
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pending.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        int n = ::poll(pending.data(), pending.size(), static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return;
        std::erase_if(pending, [](const pollfd &p) { return p.revents != 0; });
        reapChildren();  // an earlier host of ours ends as a zombie until reaped
    }
}

}  // namespace

std::vector<pid_t> hostProcessIds(const std::string &hostPath) {
    std::vector<pid_t> pids;
    struct CloseDir {
        void operator()(DIR *d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
    if (!proc) return pids;
    while (dirent *entry = ::readdir(proc.get())) {
        const char *name = entry->d_name;
        if (name[0] < '0' || name[0] > '9') continue;
        const std::string exe = exeOf(name);
        if (!exeLinkNamesHost(exe, hostPath)) continue;
        // The kernel's mark cannot be told from a file really named so.
        if (exe != hostPath && runsFile(name, exe)) continue;
        pids.push_back(static_cast<pid_t>(std::strtol(name, nullptr, 10)));
    }
    return pids;
}

bool exeLinkNamesHost(std::string_view linkTarget, std::string_view hostPath) {
    if (hostPath.empty()) return false;
    if (linkTarget == hostPath) return true;
    return linkTarget.size() == hostPath.size() + kDeletedSuffix.size() && linkTarget.starts_with(hostPath) &&
           linkTarget.ends_with(kDeletedSuffix);
}

std::string killScriptText(const std::vector<pid_t> &pids) {
    // LF line ends: /bin/sh would take a CR as part of the last argument.
    std::string text;
    for (pid_t pid : pids) text += "kill -9 " + std::to_string(pid) + "\nsleep 4\n";
    text += "rm -f temp.sh";
    return text;
}

std::vector<pid_t> killHosts(const std::string &runDir, const std::string &hostPath,
                             std::chrono::milliseconds waitLimit) {
    struct stat info {};
    if (::stat(hostPath.c_str(), &info) != 0) return {};
    std::vector<pid_t> pids = hostProcessIds(hostPath);
    if (pids.empty()) return pids;

    // Opened before the script runs, so a reused id cannot be mistaken.
    std::vector<Fd> pidfds;
    for (pid_t pid : pids) pidfds.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    if (!replaceFile(runDir, "temp.sh", killScriptText(pids))) return pids;
    spawnDetached("/bin/sh", {"sh", "temp.sh"}, runDir, "/dev/null");
    waitUntilGone(pidfds, waitLimit);
    return pids;
}

pid_t startHost(const std::string &runDir, const std::string &hostPath) {
    ::mkdir((runDir + "/log").c_str(), 0755);
    return spawnDetached(hostPath, {hostPath, "--run-dir", runDir, "--console", "plain"}, runDir,
                         runDir + "/log/ravenhost-console.txt");
}

std::string runDirectoryWarning(const std::string &runDir, mode_t mode, uid_t owner, uid_t self) {
    const bool othersWrite = (mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0;
    const bool foreign = owner != self && owner != 0;
    if (!othersWrite && !foreign) return {};
    char detail[64];
    std::snprintf(detail, sizeof detail, "mode %04o, owner uid %u", static_cast<unsigned>(mode & 07777),
                  static_cast<unsigned>(owner));
    return "warning: other users may write the run directory " + runDir + " (" + detail +
           "): temp.sh there could be replaced before it runs";
}

std::string runDirectoryWarning(const std::string &runDir) {
    struct stat info {};
    if (::stat(runDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return "warning: the run directory " + runDir + " cannot be examined";
    return runDirectoryWarning(runDir, info.st_mode, info.st_uid, ::geteuid());
}

void reapChildren() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace raven
