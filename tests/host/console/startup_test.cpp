#include "common/encoding.h"
#include "common/gbk_text.h"
#include "host/console/startup.h"

#include "common/local_address.h"
#include "tests/common/test_http_server.h"
#include "tests/host/log/console_fixture.h"
#include "tests/support/dev_certs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

namespace raven {
namespace {

class StartupTest : public test::ConsoleFixture {
protected:
    void SetUp() override {
        ConsoleFixture::SetUp();
        hostState().console.logFile.close();  // the start-up opens its own
        ASSERT_TRUE(test::provideDevCertificates(dir_.path()));  // or the start-up ends the program
    }
    // The start-up's lines as category + content, skipping lines from steps
    // other parts of the host add.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < view_.appended.size(); ++i)
            out.push_back(view_.category(i) + "|" + view_.content(i));
        return out;
    }
};

TEST_F(StartupTest, WithoutConfigTheDefaultsAreShown) {
    runStartup();
    std::vector<std::string> got = lines();
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(view_.appended[0].text.rfind("0.[sys] welcome      --< ", 0), 0u);
    EXPECT_EQ(view_.appended[0].index, StyleIndex::Gray);
    EXPECT_EQ(got[1], std::string("sys|tips") + kGbkColon + "input \"sys order\" to get order list.");
    EXPECT_EQ(got[2], std::string("sys|tips") + kGbkColon + "input\"sys debug on\" to open debug message.");
    EXPECT_EQ(view_.appended[1].index, StyleIndex::White);
    EXPECT_EQ(got[3], std::string("sys|start http ask protect") + kGbkColon +
                          "in lately 30s a ip only can ask 8 times\xA3\xAC"
                          "more than ask will be ignore.");
    EXPECT_EQ(got.back(), std::string("server|heart pack url") + kGbkColon + "/api/this/heart");
    EXPECT_EQ(hostState().heartUrl(), "/api/this/heart");

    // The log file lies in run directory + "/log", named by the start time.
    std::string path = hostState().console.logFile.getPath();
    EXPECT_EQ(path.rfind(dir_.file("log/"), 0), 0u);
    EXPECT_EQ(path.substr(path.size() - 4), ".txt");
    EXPECT_EQ(hostState().console.logFile.getLineCount(), static_cast<int>(got.size()));
    // Styles are set up: 13 points, the system's colours.
    EXPECT_EQ(hostState().console.styles[static_cast<int>(StyleIndex::Pink)].font.colour, rgb(144, 0, 255));
    EXPECT_EQ(hostState().console.styles[0].font.size, 13);
}

TEST_F(StartupTest, SettingsAreShownAsRead) {
    writeConfig("[sys]\r\nprotectDataTotal=015\r\nprotectOneMax=3\r\nheartPack_url=/beat\r\n");
    runStartup();
    std::vector<std::string> got = lines();
    EXPECT_EQ(got[3], std::string("sys|start http ask protect") + kGbkColon +
                          "in lately 015s a ip only can ask 3 times\xA3\xAC"
                          "more than ask will be ignore.");
    EXPECT_EQ(got.back(), std::string("server|heart pack url") + kGbkColon + "/beat");
}

TEST_F(StartupTest, ExitRenamesTheLogFileWithTheEndTime) {
    runStartup();
    runTeardown();
    std::string started = hostState().console.logFile.getPath();
    programExit();
    std::string ended = hostState().console.logFile.getPath();
    // getPath is GBK text; the file system holds the UTF-8 name.
    EXPECT_FALSE(std::filesystem::exists(gbkToUtf8Text(started)));
    EXPECT_TRUE(std::filesystem::exists(gbkToUtf8Text(ended)));
    std::string stem = started.substr(0, started.size() - 4);
    EXPECT_EQ(ended.rfind(stem + "-", 0), 0u) << ended;
}

// The start-up starts the log file's roller last; its first look removes the
// host's files past log_keep_days, and nothing else.
TEST_F(StartupTest, OldLogFilesOfTheHostGoAfterTheStartUpsLines) {
    writeConfig("[sys]\r\nlog_keep_days=3\r\npublicIp_url=\r\n");
    std::filesystem::create_directories(dir_.file("log"));
    const std::time_t old = std::time(nullptr) - 4 * 86400;
    const timespec times[2] = {{old, 0}, {old, 0}};
    for (const char *name : {"2020年1月1日.txt", "notes.txt"}) {
        test::writeFile(dir_.file(std::string("log/") + name), "x");
        ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file(std::string("log/") + name).c_str(), times, 0), 0);
    }
    runStartup();
    runTeardown();
    stopLogRoller();  // it has looked once by now
    EXPECT_FALSE(std::filesystem::exists(dir_.file("log/2020年1月1日.txt")));
    EXPECT_TRUE(std::filesystem::exists(dir_.file("log/notes.txt")));
    std::vector<std::string> got = lines();
    auto heart = std::find(got.begin(), got.end(), std::string("server|heart pack url") + kGbkColon + "/api/this/heart");
    auto removed = std::find(got.begin(), got.end(),
                             std::string("sys|old log file removed") + kGbkColon + "2020\xC4\xEA" "1\xD4\xC2" "1\xC8\xD5.txt");
    ASSERT_NE(removed, got.end());
    EXPECT_LT(heart, removed);
}

TEST_F(StartupTest, IpMessageNamesLocalAndPublicAddress) {
    // A what-is-my-IP page of our own: the front page embeds the answer page.
    test::TestHttpServer site([](const test::ReceivedRequest &r) {
        std::string page = r.requestLine().find("/frame") != std::string::npos
                               ? std::string("<center>\xC4\xFA\xB5\xC4IP\xCA\xC7") + kGbkColon +
                                     "[198.51.100.4] \xC0\xB4\xD7\xD4" + kGbkColon + "lab</center>"
                               : "<iframe src=\"http://127.0.0.1:" + r.values("Host").front().substr(10) +
                                     "/frame\" rel=\"nofollow\"></iframe>";
        return std::optional<std::string>(test::httpResponse("200 OK", "", page));
    });
    writeConfig("[sys]\r\npublicIp_url=" + site.url("/") + "\r\n");
    runStartup();
    runTeardown();
    const std::string expected = std::string("server|ip message") + kGbkColon + "local(" + localIpv4Address() +
                                 "),net(198.51.100.4),location(lab).";
    std::vector<std::string> got = lines();
    EXPECT_NE(std::find(got.begin(), got.end(), expected), got.end());
}

TEST_F(StartupTest, CrashHandlerLivesFromStartUpToTeardown) {
    struct sigaction before {};
    ::sigaction(SIGSEGV, nullptr, &before);
    runStartup();
    struct sigaction during {};
    ::sigaction(SIGSEGV, nullptr, &during);
    EXPECT_TRUE(during.sa_flags & SA_ONSTACK);
    EXPECT_NE(during.sa_sigaction, before.sa_sigaction);
    runTeardown();
    struct sigaction after {};
    ::sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
    // The C library adds the kernel's restorer flag (SA_RESTORER, not in its
    // own headers) to any handler set through it, the default put back included.
    constexpr int kRestorer = 0x04000000;
    EXPECT_EQ(after.sa_flags & ~kRestorer, before.sa_flags & ~kRestorer);
}

}  // namespace
}  // namespace raven
