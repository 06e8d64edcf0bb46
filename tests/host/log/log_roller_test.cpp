#include "host/log/log_roller.h"

#include "common/datetime.h"
#include "common/encoding.h"
#include "common/gbk_text.h"
#include "host/log/console_log.h"
#include "host/log/host_state.h"
#include "tests/host/log/console_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace raven {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LogRollerTest : public test::ConsoleFixture {};

TEST_F(LogRollerTest, SettingsTakeTheirDefaultsUnlessWholeNumbersInBound) {
    struct Case {
        const char *config;
        std::uint64_t maxBytes;
        int keepDays;
        const char *refusedKey;  // named in the refusal, or "" for none
    } cases[] = {
        {"", 100ull << 20, 30, ""},
        {"log_max_mb=5\r\nlog_keep_days=7\r\n", 5ull << 20, 7, ""},
        {"log_max_mb=0\r\nlog_keep_days=0\r\n", 0, 0, ""},
        {"log_max_mb=1048577\r\n", 100ull << 20, 30, "log_max_mb(1048577)"},
        {"log_max_mb=-3\r\nlog_keep_days=2\r\n", 100ull << 20, 2, "log_max_mb(-3)"},
        {"log_keep_days=a week\r\n", 100ull << 20, 30, "log_keep_days(a week)"},
        {"log_keep_days=36501\r\n", 100ull << 20, 30, "log_keep_days(36501)"},
    };
    for (const Case &c : cases) {
        writeConfig(std::string("[sys]\r\n") + c.config);
        std::string refused;
        LogLimits limits = logLimitsFromSettings(refused);
        EXPECT_EQ(limits.maxBytes, c.maxBytes) << c.config;
        EXPECT_EQ(limits.keepDays, c.keepDays) << c.config;
        if (*c.refusedKey)
            EXPECT_NE(refused.find(c.refusedKey), std::string::npos) << refused;
        else
            EXPECT_EQ(refused, "") << c.config;
    }
}

// The real host file under log_max_mb=1: the roller's own thread ends it
// with its end-time name and goes on in a new one, and at its start removes
// the host's files past log_keep_days, nothing else.
TEST_F(LogRollerTest, TheRollerThreadRollsAtTheSizeBoundAndPrunes) {
    writeConfig("[sys]\r\nlog_max_mb=1\r\nlog_keep_days=2\r\n");
    const std::string folder = dir_.file("rolled");
    fs::create_directories(folder);
    const std::time_t old = std::time(nullptr) - 3 * 86400;
    timespec times[2] = {{old, 0}, {old, 0}};
    for (const char *name : {"2020年1月1日.txt", "notes.txt"}) {
        test::writeFile(folder + "/" + name, "x");
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/" + name).c_str(), times, 0), 0);
    }
    hostState().startTime = localNow();  // as the start-up sets it, just before the file opens
    hostState().console.logFile.open(folder);
    const std::string first = hostState().console.logFile.getPath();

    startLogRoller();
    const std::string line(200, 'x');
    auto sameFile = [&] { return hostState().console.logFile.getPath() == first; };
    while (sameFile() && hostState().console.logFile.getSize() < (1u << 20)) consoleLog("sys", line);
    // The roller looks once a second; the new file is there when the first is gone.
    bool rolled = false;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; !rolled && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(50ms);
        rolled = !sameFile();
    }
    stopLogRoller();
    ASSERT_TRUE(rolled);

    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    EXPECT_EQ(names.count("2020年1月1日.txt"), 0u);
    EXPECT_EQ(names.count("notes.txt"), 1u);
    EXPECT_EQ(names.size(), 3u);  // notes, the ended file, the new one
    std::size_t ended = 0;
    for (const std::string &name : names)
        if (name.find('-') != std::string::npos && isHostLogFileName(name)) ++ended;
    EXPECT_EQ(ended, 1u);

    // The first file told the removal; the pane and the new file the roll-over,
    // the new file from line 1.
    std::string endedText;
    for (const std::string &name : names)
        if (name.find('-') != std::string::npos) endedText = test::readFile(folder + "/" + name);
    EXPECT_NE(endedText.find(std::string("old log file removed") + kGbkColon + "2020"), std::string::npos);
    bool rollLine = false;
    for (std::size_t i = 0; i < view_.appended.size(); ++i)
        rollLine = rollLine || view_.content(i).starts_with(std::string("log file roll over") + kGbkColon + "ended(");
    EXPECT_TRUE(rollLine);
    const std::string next = test::readFile(gbkToUtf8Text(hostState().console.logFile.getPath()));
    EXPECT_TRUE(next.starts_with("1\xD8\xAD")) << next.substr(0, 80);
    EXPECT_NE(next.find("log file roll over"), std::string::npos);
}

}  // namespace
}  // namespace raven
