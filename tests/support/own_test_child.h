// Runs one test of this very test program in a child process, disabled ones
// too, and gives back how it ended and all it printed (stdout and stderr
// together): for a test that must fail, such as a handshake weakened on
// purpose, without failing the run that checks it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace raven::test {

// ThreadSanitizer sees lost happens-before (a release or acquire weakened to
// relaxed), never a store passing a later load (sequential consistency
// weakened): that is no data race. GCC at -O0 compiles every atomic store as
// sequentially consistent whatever its order, so only an optimized build
// could show the latter at all.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

struct ChildRun {
    bool ended = false;  // false: killed at the deadline
    int status = 0;      // from waitpid, when ended
    std::string output;
    bool failed() const { return ended && !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }
};

// `test`: a name in the current test's suite, e.g. "DISABLED_Weakened".
inline ChildRun runOwnTest(const std::string &test, std::chrono::seconds deadline) {
    ChildRun run;
    const std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    std::vector<std::string> argv{"/proc/self/exe", "--gtest_filter=" + suite + "." + test,
                                  "--gtest_also_run_disabled_tests"};
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        int ready = pid < 0 || left.count() <= 0 ? -1 : ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0) break;
        if (ready == 0) continue;
        char buf[4096];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) {
            run.ended = true;
            break;
        }
        run.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (pid < 0) return run;
    if (!run.ended) ::kill(pid, SIGKILL);
    ::waitpid(pid, &run.status, 0);
    return run;
}

// Runs `test` (a weakened form of a handshake whose real form runs clean in
// the same rounds) and expects ThreadSanitizer to report the race it opens.
// Outside ThreadSanitizer the check is skipped: a lost release or acquire
// is a race only it sees, and elsewhere the weakened form compiles to the
// same instructions or races too rarely to fail reliably.
inline void expectRaceReported(const std::string &test) {
    if (!kThreadSanitizer)
        GTEST_SKIP() << "only ThreadSanitizer sees a lost release or acquire; in other builds the weakened "
                        "form runs as the real one or races too rarely to fail reliably";
    SCOPED_TRACE(test);
    ChildRun run = runOwnTest(test, std::chrono::seconds(120));
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_TRUE(run.failed()) << run.output;
    EXPECT_NE(run.output.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << run.output;
}

}  // namespace raven::test
