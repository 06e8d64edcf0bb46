// A fault in the running host: a crash file under log/ with the exception
// code and the registers, a line on the console, and the process ends so that
// the watchdog can start a new one.
#include "tests/support/child_process.h"
#include "tests/support/dev_certs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

namespace raven {
namespace {

std::vector<std::string> crashFiles(const std::string &logDir) {
    std::vector<std::string> reports;
    for (const auto &entry : std::filesystem::directory_iterator(logDir))
        if (entry.path().filename().string().rfind("crash-", 0) == 0) reports.push_back(entry.path().string());
    return reports;
}

TEST(HostCrash, FaultLeavesACrashFileAndEndsTheHost) {
    enum class Fault { PluginWritesNowhere, SignalFromOutside };
    for (Fault fault : {Fault::PluginWritesNowhere, Fault::SignalFromOutside}) {
        test::TempDir dir;
        test::writeFile(dir.file("config.ini"), "[sys]\r\npublicIp_url=\r\nport_http=0\r\nport_https=0\r\n"
                                                "bind_ip=127.0.0.1\r\n[plugOn]\r\nFault=1\r\n");
        ASSERT_TRUE(test::provideDevCertificates(dir.path()));
        std::filesystem::create_directories(dir.file("plugins"));
        std::filesystem::copy_file(FAULT_PLUGIN, dir.file("plugins/Fault.so"));
        test::ChildProcess host({RAVENHOST_PATH, "--run-dir", dir.path(), "--console", "plain"});
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(host.readUntil("heart pack url")) << host.output();

        if (fault == Fault::PluginWritesNowhere)
            host.write("fault now\n");
        else
            host.signal(SIGSEGV);
        ASSERT_TRUE(host.readUntil("crash report: signal 11, code -1073741819, file " + dir.file("log/crash-")))
            << host.output();
        EXPECT_EQ(host.waitSignal(), SIGSEGV);  // ended by the signal itself, not with an exit code
        EXPECT_NE(::kill(host.pid(), 0), 0);

        std::vector<std::string> reports = crashFiles(dir.file("log"));
        ASSERT_EQ(reports.size(), 1u);
        std::string report = test::readFile(reports[0]);
        EXPECT_EQ(report.rfind("EXCEPTION_POINTERS\r\n", 0), 0u);
        for (const char *line : {"\r\nExceptionCode:-1073741819\r\n", "\r\nSignal:11\r\n", "\r\nRip:", "\r\nRsp:",
                                 "\r\nCONTEXT ExtendedRegisters\r\n"})
            EXPECT_NE(report.find(line), std::string::npos) << line;
        if (fault == Fault::PluginWritesNowhere) {
            // A real access violation: a write, at the address the plug-in used.
            EXPECT_NE(report.find("\r\nNumberParameters:2\r\n"), std::string::npos);
            EXPECT_NE(report.find("\r\n1 | 1\r\n2 | 16\r\n"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace raven
