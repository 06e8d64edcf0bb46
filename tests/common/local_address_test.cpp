#include "common/local_address.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace raven {
namespace {

TEST(LocalIpv4Address, IsDottedDecimalOrEmpty) {
    std::string got = localIpv4Address();
    if (got.empty()) GTEST_SKIP() << "this machine's host name does not resolve";
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, got.c_str(), &parsed), 1) << got;
}

// In a private UTS namespace the host name can be set to one nothing resolves.
TEST(LocalIpv4Address, UnresolvableHostNameGivesEmpty) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipefd[0]);
        char verdict = 's';  // skipped: no namespace rights
        const char *name = "raven-unresolvable.invalid";
        if (unshare(CLONE_NEWUTS) == 0 && sethostname(name, std::strlen(name)) == 0)
            verdict = localIpv4Address().empty() ? 'y' : 'n';
        (void)!write(pipefd[1], &verdict, 1);
        _exit(0);
    }
    close(pipefd[1]);
    char verdict = 0;
    ASSERT_EQ(read(pipefd[0], &verdict, 1), 1);
    close(pipefd[0]);
    waitpid(child, nullptr, 0);
    if (verdict == 's') GTEST_SKIP() << "no rights for a UTS namespace";
    EXPECT_EQ(verdict, 'y');
}

}  // namespace
}  // namespace raven
