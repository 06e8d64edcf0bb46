// A fatal signal in the running host: a crash file under log/ with the
// exception code and the registers, a line on the console, and the process
// ends so that the watchdog can start a new one.
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

namespace raven {
namespace {

TEST(HostCrash, FatalSignalLeavesACrashFileAndEndsTheHost) {
    test::TempDir dir;
    test::writeFile(dir.file("config.ini"), "[sys]\r\npublicIp_url=\r\n");
    test::ChildProcess host({RAVENHOST_PATH, "--run-dir", dir.path(), "--console", "plain"});
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.readUntil("heart pack url")) << host.output();

    host.signal(SIGSEGV);
    ASSERT_TRUE(host.readUntil("crash report: signal 11, code -1073741819, file " + dir.file("log/crash-")))
        << host.output();
    EXPECT_EQ(host.waitExit(), std::nullopt);  // ended by the signal, not by an exit code
    EXPECT_NE(::kill(host.pid(), 0), 0);

    std::vector<std::string> reports;
    for (const auto &entry : std::filesystem::directory_iterator(dir.file("log")))
        if (entry.path().filename().string().rfind("crash-", 0) == 0) reports.push_back(entry.path().string());
    ASSERT_EQ(reports.size(), 1u);
    std::string report = test::readFile(reports[0]);
    EXPECT_EQ(report.rfind("EXCEPTION_POINTERS\r\n", 0), 0u);
    for (const char *line : {"\r\nExceptionCode:-1073741819\r\n", "\r\nSignal:11\r\n", "\r\nRip:", "\r\nRsp:",
                             "\r\nCONTEXT ExtendedRegisters\r\n"})
        EXPECT_NE(report.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace raven
