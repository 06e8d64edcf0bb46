// The ravenhost program as an operator meets it: plain mode through pipes,
// the full-screen mode through a tmux pseudo-terminal.
#include "common/encoding.h"
#include "tests/support/child_process.h"
#include "tests/support/dev_certs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace raven {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The host needs its TLS certificates; free ports keep parallel runs apart.
bool prepareRunDir(const test::TempDir &dir) {
    test::writeFile(dir.file("config.ini"), "[sys]\r\nport_http=0\r\nport_https=0\r\nbind_ip=127.0.0.1\r\n");
    return test::provideDevCertificates(dir.path());
}

std::vector<fs::path> logFiles(const std::string &dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir + "/log", ec)) files.push_back(entry.path());
    return files;
}

// The log file after exit: one file, renamed with "-" + end time, every line
// "[num]丨[time]丨[type]丨[content]" in GBK with CR LF.
void expectRenamedLogFile(const std::string &runDir, const std::string &mustContain) {
    std::vector<fs::path> files = logFiles(runDir);
    ASSERT_EQ(files.size(), 1u);
    std::string name = files[0].filename().string();
    EXPECT_NE(name.find('-'), std::string::npos) << gbkToUtf8Text(name);
    std::string text = test::readFile(files[0].string());
    EXPECT_NE(text.find(mustContain), std::string::npos);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // Entries may hold CR LF themselves; check the first line of each numbered entry.
    const std::string bar = "\xD8\xAD";  // 丨
    std::size_t pos = 0;
    int expected = 1;
    while (pos < text.size()) {
        std::size_t end = text.find("\r\n", pos);
        std::string first = text.substr(pos, end - pos);
        pos = end + 2;
        std::size_t a = first.find(bar);
        if (a == std::string::npos || a == 0 || first.find_first_not_of("0123456789") != a) continue;
        EXPECT_EQ(std::stoi(first.substr(0, a)), expected) << first;
        std::size_t b = first.find(bar, a + 2);
        ASSERT_NE(b, std::string::npos) << first;
        std::string time = first.substr(a + 2, b - a - 2);
        EXPECT_EQ(time.size(), 19u) << time;  // 2024-03-07 09:05:00
        EXPECT_EQ(time[4], '-');
        EXPECT_EQ(time[10], ' ');
        EXPECT_NE(first.find(bar, b + 2), std::string::npos) << first;
        ++expected;
    }
    EXPECT_GT(expected, 5);
}

TEST(HostProgram, PlainModeRunsCommandsAndEndsOnSigterm) {
    test::TempDir dir;
    ASSERT_TRUE(prepareRunDir(dir));
    test::ChildProcess host({RAVENHOST_PATH, "--run-dir", dir.path(), "--console", "plain"});
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.readUntil("heart pack url")) << host.output();
    // The first console line is numbered 0, the two tips and the protection line follow.
    std::istringstream lines(host.output());
    std::vector<std::string> nonEmpty;
    for (std::string l; std::getline(lines, l);)
        if (!l.empty()) nonEmpty.push_back(l);
    ASSERT_GE(nonEmpty.size(), 4u);
    EXPECT_EQ(nonEmpty[0].rfind("0.[sys] welcome      --< ", 0), 0u) << nonEmpty[0];
    EXPECT_EQ(nonEmpty[1].rfind("1.[sys] tips\xEF\xBC\x9Ainput \"sys order\" to get order list.", 0), 0u);
    EXPECT_EQ(nonEmpty[2].rfind("2.[sys] tips\xEF\xBC\x9Ainput\"sys debug on\" to open debug message.", 0), 0u);
    EXPECT_EQ(nonEmpty[3].rfind("3.[sys] start http ask protect\xEF\xBC\x9Ain lately 30s a ip only can ask 8 times"
                                "\xEF\xBC\x8Cmore than ask will be ignore.", 0), 0u) << nonEmpty[3];

    host.write("sys order\nsys debug on\n");
    EXPECT_TRUE(host.readUntil("order list\xEF\xBC\x9A\n\nsys order\nsys debug on\n")) << host.output();
    EXPECT_TRUE(host.readUntil("[sys] debug message open.")) << host.output();
    // The end of stdin does not stop the host; a line without its newline still runs.
    host.write("sys debug off");
    host.closeInput();
    EXPECT_TRUE(host.readUntil("[sys] debug message close.")) << host.output();
    EXPECT_EQ(::waitpid(host.pid(), nullptr, WNOHANG), 0);

    host.signal(SIGTERM);
    EXPECT_EQ(host.waitExit(), 0);
    expectRenamedLogFile(dir.path(), "input >> sys debug on");
}

TEST(HostProgram, PlainModeEndsOnEachStopSignal) {
    for (int signo : {SIGINT, SIGHUP, SIGTERM}) {
        test::TempDir dir;
        ASSERT_TRUE(prepareRunDir(dir));
        test::ChildProcess host({RAVENHOST_PATH, "--run-dir", dir.path(), "--console", "plain"});
        ASSERT_TRUE(host.readUntil("heart pack url")) << host.output();
        host.signal(signo);
        EXPECT_EQ(host.waitExit(), 0) << signo;
        expectRenamedLogFile(dir.path(), "heart pack url");  // the teardown ran
    }
}

TEST(HostProgram, CommandLineHelpVersionAndErrors) {
    test::ChildProcess help({RAVENHOST_PATH, "--help"});
    EXPECT_TRUE(help.readUntil("--console tui|plain"));
    EXPECT_EQ(help.waitExit(), 0);
    test::ChildProcess version({RAVENHOST_PATH, "--version"});
    EXPECT_TRUE(version.readUntil("ravenhost "));
    EXPECT_EQ(version.waitExit(), 0);
    test::ChildProcess wrong({RAVENHOST_PATH, "--console", "gui"});
    EXPECT_EQ(wrong.waitExit(), 2);
    // Full screen asked for without a terminal is refused.
    test::ChildProcess noTerminal({RAVENHOST_PATH, "--console", "tui"});
    EXPECT_EQ(noTerminal.waitExit(), 2);
}

// tmux with a server of its own, so tests never meet an operator's sessions.
class Tmux {
public:
    explicit Tmux(const std::string &dir) : socket_(dir + "/tmux.sock") {}
    ~Tmux() { run("kill-server"); }
    int run(const std::string &args) {
        std::string cmd = "tmux -u -S '" + socket_ + "' -f /dev/null " + args + " >/dev/null 2>&1";
        return std::system(cmd.c_str());
    }
    std::string capture() {
        std::string out = socket_ + ".cap";
        std::string cmd = "tmux -u -S '" + socket_ + "' capture-pane -p -t host > '" + out + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) return "";
        return test::readFile(out);
    }
    // Polls the screen: a terminal has no other way to say what it shows.
    bool waitForScreen(const std::string &text, std::chrono::seconds timeout = 30s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (capture().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

private:
    std::string socket_;
};

TEST(HostProgram, FullScreenConsoleThroughAPseudoTerminal) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    test::TempDir dir;
    ASSERT_TRUE(prepareRunDir(dir));
    Tmux tmux(dir.path());
    std::string rcFile = dir.file("rc");
    std::string command = std::string(RAVENHOST_PATH) + " --run-dir " + dir.path() + "; echo $? > " + rcFile;
    ASSERT_EQ(tmux.run("new-session -d -s host -x 110 -y 40 \"" + command + "\""), 0);

    ASSERT_TRUE(tmux.waitForScreen("heart pack url")) << tmux.capture();
    std::string screen = tmux.capture();
    EXPECT_NE(screen.find("0.[sys] welcome"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" \xE8\xAF\xB7\xE8\xBE\x93\xE5\x85\xA5\xE5\x91\xBD\xE4\xBB\xA4\xEF\xBC\x9A"), std::string::npos)
        << screen;  // " 请输入命令："

    // Typing with an edit: "sys debug onn", Backspace, Enter.
    tmux.run("send-keys -t host -l 'sys debug onn'");
    tmux.run("send-keys -t host BSpace Enter");
    EXPECT_TRUE(tmux.waitForScreen("debug message open.")) << tmux.capture();
    EXPECT_NE(tmux.capture().find("input >> sys debug on"), std::string::npos);

    // Ctrl-C asks; Cancel keeps the host running.
    tmux.run("send-keys -t host C-c");
    EXPECT_TRUE(tmux.waitForScreen("exit,sure? all server will be stop.")) << tmux.capture();
    tmux.run("send-keys -t host Escape");
    tmux.run("send-keys -t host -l 'sys debug off'");
    tmux.run("send-keys -t host Enter");
    EXPECT_TRUE(tmux.waitForScreen("debug message close.")) << tmux.capture();
    EXPECT_EQ(tmux.capture().find("exit,sure?"), std::string::npos);

    // Ctrl-C, then OK (the default answer) runs the teardown and exits 0.
    tmux.run("send-keys -t host C-c");
    EXPECT_TRUE(tmux.waitForScreen("exit,sure? all server will be stop.")) << tmux.capture();
    tmux.run("send-keys -t host Enter");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(rcFile) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(rcFile)) << tmux.capture();
    EXPECT_EQ(test::readFile(rcFile), "0\n");
    expectRenamedLogFile(dir.path(), "input >> sys debug off");
}

// Closing the terminal (SIGHUP to the session) ends the full-screen host
// through its teardown, as Ctrl-C and OK do.
TEST(HostProgram, FullScreenEndsWhenItsTerminalHangsUp) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    test::TempDir dir;
    ASSERT_TRUE(prepareRunDir(dir));
    Tmux tmux(dir.path());
    ASSERT_EQ(tmux.run("new-session -d -s host -x 110 -y 40 \"" + std::string(RAVENHOST_PATH) + " --run-dir " +
                       dir.path() + "\""),
              0);
    ASSERT_TRUE(tmux.waitForScreen("heart pack url")) << tmux.capture();
    tmux.run("kill-session -t host");
    auto renamed = [&] {
        std::vector<fs::path> files = logFiles(dir.path());
        return files.size() == 1 && files[0].filename().string().find('-') != std::string::npos;
    };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!renamed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    expectRenamedLogFile(dir.path(), "heart pack url");
}

// Without certificates the start-up ends: the reason stays on the ordinary
// screen and the terminal is given back as it was, exit code 0.
TEST(HostProgram, FullScreenStartUpFailureRestoresTheTerminal) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    test::TempDir dir;
    test::writeFile(dir.file("config.ini"), "[sys]\r\nport_http=0\r\nport_https=0\r\nbind_ip=127.0.0.1\r\n");
    Tmux tmux(dir.path());
    std::string rcFile = dir.file("rc"), sttyFile = dir.file("stty");
    std::string command = std::string(RAVENHOST_PATH) + " --run-dir " + dir.path() + "; echo $? > " + rcFile +
                          "; stty -a > " + sttyFile + "; sleep 60";
    ASSERT_EQ(tmux.run("new-session -d -s host -x 110 -y 40 \"" + command + "\""), 0);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(sttyFile) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(sttyFile)) << tmux.capture();
    std::this_thread::sleep_for(200ms);  // stty's output complete
    EXPECT_EQ(test::readFile(rcFile), "0\n");
    std::string modes = test::readFile(sttyFile);
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
    EXPECT_TRUE(tmux.waitForScreen("[server/error] SPECIAL_SERVER_INDEX < 0", 5s)) << tmux.capture();
    // The ordinary screen, not the full-screen console's.
    std::string screen = tmux.capture();
    EXPECT_EQ(screen.find(" \xE8\xAF\xB7\xE8\xBE\x93\xE5\x85\xA5\xE5\x91\xBD\xE4\xBB\xA4"), std::string::npos) << screen;
    expectRenamedLogFile(dir.path(), "SPECIAL_SERVER_INDEX < 0");
}

}  // namespace
}  // namespace raven
