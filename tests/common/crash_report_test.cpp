/*
 * Tests the crash reporter. It checks composeCrashReport's layout against a hand-built siginfo and
 * ucontext, crashExceptionCode for four fatal signals, and that a report never writes past the
 * given size. Death tests check that installCrashHandler writes one crash- file with mode 0640,
 * echoes the code on stderr and lets the process die by the same signal. They also check that
 * restoreCrashHandler brings back the handler installed before it. The faults come from real
 * instructions and memory accesses rather than raise().
 */
#include "common/crash_report.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace raven {
namespace {

// Twenty copies of a two-byte pair, 40 bytes, the line the report puts between its sections.
const std::string kSeparator = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "\xA3\xBD";
    return s;
}();

// Only text ended by CR LF becomes a line; a tail without it is dropped, which is why the last
// test line checks the ending separately.
std::vector<std::string> reportLines(const std::string &report) {
    std::vector<std::string> lines;
    std::size_t pos = 0, end;
    while ((end = report.find("\r\n", pos)) != std::string::npos) {
        lines.push_back(report.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

bool hasLine(const std::vector<std::string> &lines, const std::string &line) {
    for (const std::string &l : lines)
        if (l == line) return true;
    return false;
}

// The same value 4198400 must show both as ExceptionAddress and as Rip.
TEST(CrashReport, AccessViolationLayoutWithRegisters) {
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_MAPERR;
    info.si_addr = reinterpret_cast<void *>(16);
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_RIP] = 4198400;
    context.uc_mcontext.gregs[REG_RAX] = -5;
    context.uc_mcontext.gregs[REG_RSP] = 140737488344064;
    context.uc_mcontext.gregs[REG_ERR] = 6;  // user-mode write
    _libc_fpstate fpu{};
    // The report prints registers in decimal: 0x37F shows as ControlWord:895 and 0x1F80 as
    // MxCsr:8064.
    fpu.cwd = 0x37F;
    fpu.mxcsr = 0x1F80;
    context.uc_mcontext.fpregs = &fpu;

    std::vector<char> buffer(96 * 1024);
    // The returned length, not the buffer size, bounds the text.
    std::string report(buffer.data(), composeCrashReport(SIGSEGV, info, context, buffer.data(), buffer.size()));
    std::vector<std::string> lines = reportLines(report);

    EXPECT_EQ(lines.at(0), "EXCEPTION_POINTERS");
    EXPECT_EQ(lines.at(3), kSeparator);
    EXPECT_EQ(lines.at(4), "EXCEPTION_RECORD");
    EXPECT_EQ(lines.at(5), "ExceptionCode:-1073741819");
    EXPECT_EQ(lines.at(6), "ExceptionFlags:0");
    EXPECT_EQ(lines.at(7), "ExceptionAddress:4198400");
    EXPECT_EQ(lines.at(8), "NumberParameters:2");
    EXPECT_EQ(lines.at(9), "Signal:11");
    EXPECT_EQ(lines.at(11), "ExceptionInformation:\x01");  // the bytes up to the first zero, as text
    EXPECT_EQ(lines.at(12), "1 | 1");                        // a write
    EXPECT_EQ(lines.at(13), "2 | 16");                       // at this address
    EXPECT_EQ(lines.at(26), "15 | 0");
    EXPECT_EQ(lines.at(27), kSeparator);
    EXPECT_EQ(lines.at(28), "CONTEXT");
    // In the 512-byte extended area, numbered from 1, byte 1 is 127, the low byte of 0x37F, and
    // byte 25 is 128, the low byte of 0x1F80 at offset 24.
    for (const char *line : {"Rax:-5", "Rip:4198400", "Rsp:140737488344064", "Err:6", "FloatSave ControlWord:895",
                             "FloatSave MxCsr:8064", "CONTEXT FloatSave RegisterArea", "80 | 0",
                             "CONTEXT ExtendedRegisters", "512 | 0", "1 | 127", "25 | 128"})
        EXPECT_TRUE(hasLine(lines, line)) << line;
    // The extended area's byte 512 closes the report.
    EXPECT_EQ(lines.back(), "512 | 0");
    // Every line ends with CR LF, the last one included.
    EXPECT_EQ(report.substr(report.size() - 2), "\r\n");
}

TEST(CrashReport, ExceptionCodesOfTheFatalSignals) {
    EXPECT_EQ(crashExceptionCode(SIGSEGV, SEGV_ACCERR), -1073741819);
    EXPECT_EQ(crashExceptionCode(SIGFPE, FPE_INTDIV), -1073741676);
    EXPECT_EQ(crashExceptionCode(SIGILL, ILL_ILLOPN), -1073741795);
    EXPECT_EQ(crashExceptionCode(SIGBUS, BUS_ADRERR), -1073741818);
}

// Given 64 of 100 bytes, the report fills exactly 64 and leaves byte 64 as it was, with no
// terminator past the limit.
TEST(CrashReport, ReportIsCutAtTheBufferNotBeyond) {
    siginfo_t info{};
    ucontext_t context{};
    char small[100];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(composeCrashReport(SIGILL, info, context, small, 64), 64u);
    EXPECT_EQ(small[64], 'x');
}

// The faults, each as the processor raises it.
// The pointer itself volatile: GCC 14 at -O2 warns of a store to a constant
// address it can see (-Warray-bounds).
void segmentationFault() {
    volatile int *volatile nowhere = reinterpret_cast<volatile int *>(16);
    *nowhere = 1;
}
// ud2 always raises an invalid-opcode fault, delivered as SIGILL.
void illegalInstruction() { asm volatile("ud2"); }
void divideByZero() {
    // cltd sign-extends eax into edx, then idivl by the zeroed ecx raises SIGFPE.
    asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
}
// The file is created or truncated to length 0, so the mapped page lies wholly past its end.
void busError(const std::string &dir) {
    std::string path = dir + "/empty";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    auto *page = static_cast<volatile char *>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    page[0] = 1;  // beyond the end of the file
}

std::vector<std::string> crashFiles(const std::string &dir) {
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind("crash-", 0) == 0) files.push_back(entry.path().string());
    return files;
}

TEST(CrashReportDeathTest, FaultLeavesAReportAndEndsByTheSameSignal) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
    struct Case {
        int signal;
        std::string code;
    };
    const std::vector<Case> cases = {
        {SIGSEGV, "-1073741819"}, {SIGILL, "-1073741795"}, {SIGFPE, "-1073741676"}, {SIGBUS, "-1073741818"}};
    // A umask of 022 would not remove group read, so the 0640 seen below comes from the handler's
    // own mode.
    const mode_t oldMask = ::umask(022);
    for (const Case &c : cases) {
        // A fresh folder for each case, so exactly one crash file is expected.
        test::TempDir dir;
        const std::string logDir = dir.file("log");
        EXPECT_EXIT(
            {
                installCrashHandler(logDir);
                switch (c.signal) {
                case SIGSEGV: segmentationFault(); break;
                case SIGILL: illegalInstruction(); break;
                case SIGFPE: divideByZero(); break;
                default: busError(dir.path()); break;
                }
            },
            testing::KilledBySignal(c.signal), "ExceptionCode:" + c.code);
        std::vector<std::string> files = crashFiles(logDir);
        ASSERT_EQ(files.size(), 1u) << c.signal;
        std::string report = test::readFile(files[0]);
        EXPECT_NE(report.find("ExceptionCode:" + c.code + "\r\n"), std::string::npos);
        EXPECT_NE(report.find("\r\nSignal:" + std::to_string(c.signal) + "\r\n"), std::string::npos);
        EXPECT_NE(report.find("\r\nRip:"), std::string::npos);
        EXPECT_NE(report.find("\r\n512 | "), std::string::npos);
        struct stat st {};
        ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);  // registers and memory: not for every local user
    }
    ::umask(oldMask);
}

TEST(CrashReportDeathTest, RestoreGivesBackThePreviousHandler) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
    test::TempDir dir;
    const std::string logDir = dir.file("log");
    // A handler that exits with 42 is installed first, so exit code 42 shows SIGILL reached it
    // after restore.
    EXPECT_EXIT(
        {
            struct sigaction mine {};
            mine.sa_handler = [](int) { ::_exit(42); };
            ::sigaction(SIGILL, &mine, nullptr);
            installCrashHandler(logDir);
            restoreCrashHandler();
            illegalInstruction();
        },
        testing::ExitedWithCode(42), "");
    // No report was written, and the log folder is not created either.
    EXPECT_FALSE(std::filesystem::exists(logDir));
}

}  // namespace
}  // namespace raven
