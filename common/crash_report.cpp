/*
 * Turns a fatal signal into a text report. installCrashHandler saves the previous actions and the
 * calling thread's alternate stack, copies the log folder into a static buffer and points SIGSEGV,
 * SIGBUS, SIGFPE and SIGILL at onFatalSignal. On a fault, the first thread to arrive builds the
 * report with composeCrashReport through the cutting Writer into a static buffer. It writes the
 * report to a new crash file and to stderr, prints a one-line summary to stdout, then restores the
 * default action and re-raises. The globals are filled before any fault and only read by the
 * handler; restoreCrashHandler puts the saved state back.
 */
#include "common/crash_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/run_dir.h"

namespace raven {
namespace {

constexpr std::array<int, 4> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr const char *kSeparator =
    "\xA3\xBD\xA3\xBD\xA3\xBD\xA3\xBD\xA3\xBD\xA3\xBD\xA3\xBD\xA3\xBD\xA3\xBD\xA3\xBD"
    "\xA3\xBD\xA3\xBD\xA3\xBD\xA3\xBD\xA3\xBD\xA3\xBD\xA3\xBD\xA3\xBD\xA3\xBD\xA3\xBD";  // 20 x "＝"
constexpr std::size_t kInformationEntries = 15;
constexpr std::size_t kRegisterAreaBytes = 80;   // the eight x87 registers, 10 bytes each
constexpr std::size_t kExtendedAreaBytes = 512;  // the whole FXSAVE image

// Written by installCrashHandler/restoreCrashHandler on the start-up thread
// before a fault can use them; the handler only reads them.
char gLogDirectory[4096];
// Only the first install sets these, because a second install restores first; so they still hold
// the actions from before any install.
struct sigaction gPrevious[kFatalSignals.size()];
bool gInstalled = false;
stack_t gPreviousStack;
// The handler runs on this stack (SA_ONSTACK). Its local path and summary buffers, about 8 KB
// together, live here; the 96 KB report buffer could not fit on it and is static instead.
alignas(16) char gAltStack[64 * 1024];
// The one report being written; the flag keeps a second faulting thread out.
char gReport[96 * 1024];
// The first faulting thread sets this and it is never cleared, since the process ends after the
// report.
std::atomic_flag gReporting = ATOMIC_FLAG_INIT;

// Appends to a fixed buffer; never overflows, silently cuts instead.
class Writer {
public:
    // capacity is the whole room and no terminator is added, so a caller that needs one reserves a
    // byte, as crashFilePath does.
    Writer(char *out, std::size_t capacity) : out_(out), capacity_(capacity) {}
    std::size_t size() const { return size_; }

    Writer &text(const char *s) { return bytes(s, std::strlen(s)); }
    Writer &bytes(const void *data, std::size_t n) {
        // size_ never passes capacity_, so room cannot wrap; once the buffer is full, later
        // appends do nothing.
        std::size_t room = capacity_ - size_;
        if (n > room) n = room;
        std::memcpy(out_ + size_, data, n);
        size_ += n;
        return *this;
    }
    Writer &number(std::int64_t value) {
        char digits[24];
        std::size_t n = 0;
        // The negation is done in unsigned arithmetic, so the lowest int64 value works too. For
        // -45 the magnitude is 45 and the digits come out as '5', '4', '-', reversed to "-45".
        // Twenty digits plus a sign fit in 24 bytes.
        std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        if (value < 0) digits[n++] = '-';
        char ordered[24];
        for (std::size_t i = 0; i < n; ++i) ordered[i] = digits[n - 1 - i];
        return bytes(ordered, n);
    }
    Writer &line(const char *label, std::int64_t value) { return text(label).number(value).text("\r\n"); }
    Writer &line(const char *s) { return text(s).text("\r\n"); }
    // label, then the bytes of an area up to its first zero byte, taken as text.
    Writer &rawText(const char *label, const unsigned char *area, std::size_t n) {
        std::size_t len = 0;
        while (len < n && area[len] != 0) ++len;
        return text(label).bytes(area, len).text("\r\n");
    }
    // One line per byte: number (from 1), " | ", value.
    Writer &byteLines(const unsigned char *area, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) number(static_cast<std::int64_t>(i + 1)).text(" | ").number(area[i]).text("\r\n");
        return *this;
    }

private:
    char *out_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

std::int64_t reg(const ucontext_t &context, int index) {
    return static_cast<std::int64_t>(context.uc_mcontext.gregs[index]);
}

void writeAll(int fd, const char *data, std::size_t n) {
    while (n > 0) {
        // Loops over short writes. Any error, an interrupted call included, or a zero return stops
        // it and drops the rest.
        ssize_t done = ::write(fd, data, n);
        if (done <= 0) return;
        data += done;
        n -= static_cast<std::size_t>(done);
    }
}

// "<dir>/crash-<seconds>-<pid>.txt" into out; async-signal-safe.
void crashFilePath(char *out, std::size_t capacity) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // One byte is held back for the terminator at out[w.size()]; a directory too long for the
    // buffer cuts the name short.
    Writer w(out, capacity - 1);
    w.text(gLogDirectory).text("/crash-").number(now.tv_sec).text("-").number(::getpid()).text(".txt");
    out[w.size()] = '\0';
}

void onFatalSignal(int signal, siginfo_t *info, void *rawContext) {
    // A later faulting thread sleeps here rather than returning, because returning would run its
    // faulting instruction again.
    if (gReporting.test_and_set()) {
        // Another thread is reporting and will end the process shortly.
        timespec pause{1, 0};
        for (;;) ::nanosleep(&pause, nullptr);
    }
    const ucontext_t &context = *static_cast<const ucontext_t *>(rawContext);
    std::size_t length = composeCrashReport(signal, *info, context, gReport, sizeof gReport);

    char path[sizeof gLogDirectory + 64];
    crashFilePath(path, sizeof path);
    ::mkdir(gLogDirectory, 0755);
    // O_TRUNC means a second crash of the same pid in the same second overwrites the earlier file.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd >= 0) {
        writeAll(fd, gReport, length);
        ::close(fd);
    }
    char summary[sizeof path + 128];
    Writer s(summary, sizeof summary);
    s.text("crash report: signal ").number(signal).text(", code ").number(crashExceptionCode(signal, info->si_code));
    s.text(", file ").text(fd >= 0 ? path : "(not written)").text("\n");
    writeAll(STDOUT_FILENO, summary, s.size());
    // The full report also goes to stderr, so the fault is recorded even when the file could not
    // be opened.
    writeAll(STDERR_FILENO, gReport, length);

    // End by the same signal, with its default action, so a supervisor sees
    // the real cause. It is blocked while we run and arrives on return.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

}  // namespace

// Each code passes through the lambda below, which reads the 32-bit value as signed; for example,
// 0xC0000094 gives -1073741676.
int crashExceptionCode(int signal, int signalCode) {
    auto code = [](std::uint32_t windowsCode) { return static_cast<int>(static_cast<std::int32_t>(windowsCode)); };
    switch (signal) {
    case SIGSEGV: return code(0xC0000005);  // access violation
    case SIGBUS: return code(0xC0000006);   // in-page error
    // Only the privileged-opcode si_code gets its own code; every other SIGILL shares one.
    case SIGILL: return signalCode == ILL_PRVOPC ? code(0xC0000096) : code(0xC000001D);
    case SIGFPE:
        switch (signalCode) {
        case FPE_INTDIV: return code(0xC0000094);
        case FPE_INTOVF: return code(0xC0000095);
        case FPE_FLTDIV: return code(0xC000008E);
        case FPE_FLTOVF: return code(0xC0000091);
        case FPE_FLTUND: return code(0xC0000093);
        case FPE_FLTRES: return code(0xC000008F);
        default: return code(0xC0000090);  // invalid operation
        }
    default: return 0;
    }
}

// Reads only its arguments and writes only to out, so the same text can be composed outside a
// handler. The sections come in a fixed order, each closed by the separator line.
std::size_t composeCrashReport(int signal, const siginfo_t &info, const ucontext_t &context, char *out,
                               std::size_t capacity) {
    Writer w(out, capacity);
    auto address = [](const void *p) { return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p)); };

    w.line("EXCEPTION_POINTERS");
    w.line("pExceptionRecord:", address(&info));
    w.line("ContextRecord:", address(&context));
    w.line(kSeparator);

    // Memory faults carry two parameters, as the access violation does:
    // 1 for a write, 8 for an instruction fetch, 0 for a read; then the address.
    std::int64_t information[kInformationEntries] = {};
    std::int64_t parameters = 0;
    if (signal == SIGSEGV || signal == SIGBUS) {
        std::int64_t err = reg(context, REG_ERR);
        // The fetch bit (16) is tested before the write bit (2): err 6 gives 1, err 20 gives 8 and
        // err 4 gives 0.
        information[0] = (err & 16) ? 8 : (err & 2) ? 1 : 0;
        information[1] = address(info.si_addr);
        parameters = 2;
    }
    w.line("EXCEPTION_RECORD");
    w.line("ExceptionCode:", crashExceptionCode(signal, info.si_code));
    w.line("ExceptionFlags:", 0);
    w.line("ExceptionAddress:", reg(context, REG_RIP));
    w.line("NumberParameters:", parameters);
    w.line("Signal:", signal);
    w.line("SignalCode:", info.si_code);
    // Printed as raw bytes up to the first zero, so a read fault (slot 0 is 0) or a non-memory
    // signal shows nothing after the label; the numbered lines below carry the values.
    w.rawText("ExceptionInformation:", reinterpret_cast<const unsigned char *>(information), sizeof information);
    for (std::size_t i = 0; i < kInformationEntries; ++i)
        w.number(static_cast<std::int64_t>(i + 1)).text(" | ").number(information[i]).text("\r\n");
    w.line(kSeparator);

    const std::int64_t segments = reg(context, REG_CSGSFS);  // cs, gs, fs as three 16-bit fields
    w.line("CONTEXT");
    w.line("ContextFlags:", static_cast<std::int64_t>(context.uc_flags));
    // gs is bits 16..31 and fs is bits 32..47 of this one register slot; cs, bits 0..15, comes
    // later as SegCs.
    w.line("SegGs:", (segments >> 16) & 0xFFFF);
    w.line("SegFs:", (segments >> 32) & 0xFFFF);
    w.line("Rdi:", reg(context, REG_RDI));
    w.line("Rsi:", reg(context, REG_RSI));
    w.line("Rbx:", reg(context, REG_RBX));
    w.line("Rdx:", reg(context, REG_RDX));
    w.line("Rcx:", reg(context, REG_RCX));
    w.line("Rax:", reg(context, REG_RAX));
    w.line("R8:", reg(context, REG_R8));
    w.line("R9:", reg(context, REG_R9));
    w.line("R10:", reg(context, REG_R10));
    w.line("R11:", reg(context, REG_R11));
    w.line("R12:", reg(context, REG_R12));
    w.line("R13:", reg(context, REG_R13));
    w.line("R14:", reg(context, REG_R14));
    w.line("R15:", reg(context, REG_R15));
    w.line("Rbp:", reg(context, REG_RBP));
    w.line("Rip:", reg(context, REG_RIP));
    w.line("SegCs:", segments & 0xFFFF);
    w.line("EFlags:", reg(context, REG_EFL));
    w.line("Rsp:", reg(context, REG_RSP));
    w.line("Err:", reg(context, REG_ERR));
    w.line("TrapNo:", reg(context, REG_TRAPNO));
    w.line("Cr2:", reg(context, REG_CR2));
    w.line(kSeparator);

    // The image is zero-filled first, so a null fpregs leaves every FloatSave field and byte at 0.
    unsigned char fxsave[kExtendedAreaBytes] = {};
    const _libc_fpstate *fp = context.uc_mcontext.fpregs;
    if (fp) std::memcpy(fxsave, fp, sizeof fxsave);
    _libc_fpstate fpu{};
    std::memcpy(&fpu, fxsave, sizeof fpu);
    unsigned char registerArea[kRegisterAreaBytes];
    // Takes the first 10 bytes of each _st entry and leaves its padding out, so the eight
    // registers pack into 80 bytes.
    for (std::size_t i = 0; i < 8; ++i) std::memcpy(registerArea + i * 10, &fpu._st[i], 10);

    w.line("CONTEXT FloatSave");
    w.line("FloatSave ControlWord:", fpu.cwd);
    w.line("FloatSave StatusWord:", fpu.swd);
    w.line("FloatSave TagWord:", fpu.ftw);
    w.line("FloatSave ErrorOffset:", static_cast<std::int64_t>(fpu.rip));
    w.line("FloatSave ErrorOpcode:", fpu.fop);
    w.line("FloatSave DataOffset:", static_cast<std::int64_t>(fpu.rdp));
    w.line("FloatSave MxCsr:", fpu.mxcsr);
    w.line("FloatSave MxCsrMask:", fpu.mxcr_mask);
    w.rawText("FloatSave RegisterArea:", registerArea, sizeof registerArea);
    w.line("CONTEXT FloatSave RegisterArea");
    w.byteLines(registerArea, sizeof registerArea);
    w.line(kSeparator);

    w.line("CONTEXT ExtendedRegisters");
    // Prints the whole 512-byte image twice: first as text up to its first zero byte, then as 512
    // numbered byte lines.
    w.rawText("CONTEXT ExtendedRegisters:", fxsave, sizeof fxsave);
    w.byteLines(fxsave, sizeof fxsave);
    return w.size();
}

bool installCrashHandler(const std::string &logDirectory) {
    if (gInstalled) restoreCrashHandler();
    std::size_t n = logDirectory.size() < sizeof gLogDirectory - 1 ? logDirectory.size() : sizeof gLogDirectory - 1;
    std::memcpy(gLogDirectory, logDirectory.data(), n);
    gLogDirectory[n] = '\0';

    stack_t stack{};
    stack.ss_sp = gAltStack;
    stack.ss_size = sizeof gAltStack;
    ::sigaltstack(&stack, &gPreviousStack);

    bool ok = true;
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        struct sigaction action {};
        action.sa_sigaction = &onFatalSignal;
        // sa_mask is empty, but without SA_NODEFER the caught signal stays blocked while the
        // handler runs; this is what holds the re-raised signal until return.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigemptyset(&action.sa_mask);
        // sigaction is evaluated before ok, so every signal is still set after one fails; ok only
        // records that some call failed.
        ok = ::sigaction(kFatalSignals[i], &action, &gPrevious[i]) == 0 && ok;
    }
    gInstalled = true;
    return ok;
}

bool installCrashHandler() { return installCrashHandler(runPath("log")); }

void restoreCrashHandler() {
    if (!gInstalled) return;
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) ::sigaction(kFatalSignals[i], &gPrevious[i], nullptr);
    ::sigaltstack(&gPreviousStack, nullptr);
    gInstalled = false;
}

}  // namespace raven
