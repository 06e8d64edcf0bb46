// The HTTP service inside the ravenhost program: start-up lines, the "server"
// commands and the exit without certificates, as an operator sees them in
// plain mode.
#include "tests/host/http/test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/command_output.h"
#include "tests/support/dev_certs.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <filesystem>
#include <memory>

namespace raven {
namespace {

using test::ChildProcess;
using test::freePort;
using test::Response;
using test::TestClient;

const std::string kColon = "\xEF\xBC\x9A";  // the full-width colon, as UTF-8 on stdout

bool heartbeatAnswers(std::uint16_t port, bool tls) {
    TestClient c;
    Response r;
    return c.connect(port, tls) && c.write(TestClient::get("/api/this/heart")) && c.read(r) &&
           r.result_int() == 200 && r.body() == std::string("1\0", 2);
}

// The host in plain mode, its ports in config.ini: httpPort as given when not
// empty, else one found free, and httpsPort found free. A port found free may
// be taken before the host binds it: then the host starts again on others.
// extraConfig follows the [sys] section.
std::unique_ptr<ChildProcess> startHost(const test::TempDir &dir, const std::string &fixedHttp, std::string &httpPort,
                                        std::string &httpsPort, const std::string &extraConfig = "") {
    std::unique_ptr<ChildProcess> host;
    for (int attempt = 0; attempt < 3; ++attempt) {
        httpPort = fixedHttp.empty() ? std::to_string(freePort()) : fixedHttp;
        httpsPort = std::to_string(freePort());
        test::writeFile(dir.file("config.ini"), "[sys]\r\nport_http=" + httpPort + "\r\nport_https=" + httpsPort +
                                                    "\r\nbind_ip=127.0.0.1\r\npublicIp_url=\r\n" + extraConfig);
        host = std::make_unique<ChildProcess>(
            std::vector<std::string>{RAVENHOST_PATH, "--run-dir", dir.path(), "--console", "plain"});
        if (!host->readUntil("heart pack url")) return host;
        bool clash = host->output().find("[server/https] start fail") != std::string::npos ||
                     (fixedHttp.empty() && host->output().find("[server/http] start fail") != std::string::npos);
        if (!clash) return host;
    }
    return host;
}

TEST(RavenhostHttp, PortTakenIsReportedAndServerCommandsWork) {
    test::TempDir dir;
    ASSERT_TRUE(test::provideDevCertificates(dir.path()));
    boost::asio::io_context io;
    auto blocker = std::make_unique<boost::asio::ip::tcp::acceptor>(
        io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0});
    ::fcntl(blocker->native_handle(), F_SETFD, FD_CLOEXEC);  // the host must not inherit it
    std::string httpPort, httpsPort;
    std::unique_ptr<ChildProcess> started =
        startHost(dir, std::to_string(blocker->local_endpoint().port()), httpPort, httpsPort);
    ChildProcess &host = *started;
    ASSERT_NE(host.output().find("heart pack url"), std::string::npos) << host.output();
    EXPECT_NE(host.output().find("[server/http] start fail" + kColon + "port(" + httpPort +
                                 "),reason(the poar maybe useing)."),
              std::string::npos)
        << host.output();
    EXPECT_NE(host.output().find("[server/https] start success" + kColon + "port(" + httpsPort + ")."),
              std::string::npos);
    auto https = static_cast<std::uint16_t>(std::stoi(httpsPort));
    EXPECT_TRUE(heartbeatAnswers(https, true));

    host.write("server state\n");
    EXPECT_TRUE(host.readUntil("server running" + kColon + "http(no),https(yes).")) << host.output();

    blocker.reset();
    host.write("server run\n");
    EXPECT_TRUE(host.readUntil("[server/http] run success.")) << host.output();
    EXPECT_TRUE(host.readUntil("[server/https] run fail" + kColon + "is running.")) << host.output();
    EXPECT_TRUE(heartbeatAnswers(static_cast<std::uint16_t>(std::stoi(httpPort)), false));

    host.write("server stop\n");
    EXPECT_TRUE(host.readUntil("[server/https] stop success.")) << host.output();
    host.write("server stop\n");
    EXPECT_TRUE(host.readUntil("[server/https] stop fail" + kColon + "is stopping.")) << host.output();
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitExit(), 0);
}

// With debug lines on, a request line shows the body: the fields a loaded
// plug-in names as secret masked (here the ones Linkwisp names), others as
// posted, a posted escape sequence harmless, a large body cut to its start.
TEST(RavenhostHttp, DebugRequestLineHidesKeysAndControlsAndIsCapped) {
    test::TempDir dir;
    ASSERT_TRUE(test::provideDevCertificates(dir.path()));
    std::filesystem::create_directories(dir.file("plugins"));
    std::filesystem::copy_file(FORM_KEYS_PLUGIN, dir.file("plugins/FormKeys.so"));
    std::string httpPort, httpsPort;
    std::unique_ptr<ChildProcess> started = startHost(dir, "", httpPort, httpsPort, "[plugOn]\r\nFormKeys=1\r\n");
    ChildProcess &host = *started;
    ASSERT_NE(host.output().find("heart pack url"), std::string::npos) << host.output();
    host.write("sys debug on\n");
    ASSERT_TRUE(host.readUntil("debug message open.")) << host.output();

    const std::string big(4 * 1024 * 1024, 'z');
    const std::string body = "param_url=%2Fa&param%5Fkey=s3cr3t&param_authKey=c0d3&t=\x1b]2;owned\x07\r\n1&b=" + big;
    TestClient c;
    ASSERT_TRUE(c.connect(static_cast<std::uint16_t>(std::stoi(httpPort)), false));
    ASSERT_TRUE(c.write(TestClient::post("/nowhere", body)));
    std::string shown = "content(param_url=%2Fa&param%5Fkey=******&param_authKey=******&t=\\x1b]2;owned\\x07\\x0d\\x0a1&b=";
    ASSERT_TRUE(host.readUntil(" bytes left out]).")) << host.output().substr(0, 4096);
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitExit(), 0);

    const std::string out = host.output();
    EXPECT_NE(out.find(shown), std::string::npos) << out.substr(0, 4096);
    EXPECT_NE(out.find("...[" + std::to_string(body.size() - 1024) + " bytes left out])."), std::string::npos);
    std::string logs;
    for (const auto &entry : std::filesystem::directory_iterator(dir.file("log"))) logs += test::readFile(entry.path().string());
    for (const std::string &text : {out, logs}) {
        for (const char *secret : {"s3cr3t", "c0d3", "\x1b", "\x07"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        EXPECT_LT(text.size(), 64u * 1024);
    }
}

TEST(RavenhostHttp, WithoutCertificatesStartUpEnds) {
    test::TempDir dir;
    test::writeFile(dir.file("config.ini"), "[sys]\r\nport_http=0\r\nport_https=0\r\nbind_ip=127.0.0.1\r\n");
    ChildProcess host({RAVENHOST_PATH, "--run-dir", dir.path(), "--console", "plain"});
    EXPECT_TRUE(host.readUntil("[server/error] SPECIAL_SERVER_INDEX < 0")) << host.output();
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_EQ(host.output().find("heart pack url"), std::string::npos);
    // The host ended through its teardown: the log file has its end-time name.
    std::vector<std::string> logs;
    for (const auto &entry : std::filesystem::directory_iterator(dir.file("log"))) logs.push_back(entry.path().string());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(std::filesystem::path(logs[0]).filename().string().find("-"), std::string::npos) << logs[0];
    EXPECT_NE(test::readFile(logs[0]).find("SPECIAL_SERVER_INDEX < 0"), std::string::npos);
}


// The access log of the running host.

std::vector<std::string> fileLines(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Until the file holds at least n lines (the writer is off the request path),
// or a generous while has passed; the lines found.
std::vector<std::string> awaitLines(const std::string &path, std::size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> lines = fileLines(path);
    while (lines.size() < n && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lines = fileLines(path);
    }
    return lines;
}

const std::regex kAccessLine(
    R"re(^(\S+) - - \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] "([^"]*)" (\d{1,3}) (\d+) "([^"]*)" "([^"]*)" \d+\.\d{3}$)re");

TEST(RavenhostAccessLog, EveryRequestUnderLoadIsOneLine) {
    test::TempDir dir;
    ASSERT_TRUE(test::provideDevCertificates(dir.path()));
    std::string httpPort, httpsPort;
    auto host = startHost(dir, "", httpPort, httpsPort, "access_log=log/access.log\r\nprotectOneMax=0\r\n");
    ASSERT_NE(host->output().find("heart pack url"), std::string::npos) << host->output();
    auto port = static_cast<std::uint16_t>(std::stoi(httpPort));

    constexpr int kConnections = 4, kEach = 500;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c)
        clients.emplace_back([&, c] {
            TestClient client;
            if (!client.connect(port, false)) return;
            for (int i = 0; i < kEach; ++i) {
                Response r;
                std::string ask = "GET /api/this/heart?c=" + std::to_string(c) + "&i=" + std::to_string(i) +
                                  " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: load/" + std::to_string(c) + "\r\n\r\n";
                if (!client.write(ask) || !client.read(r)) return;
                if (r.result_int() == 200) answered.fetch_add(1);
            }
        });
    for (std::thread &t : clients) t.join();
    ASSERT_EQ(answered.load(), kConnections * kEach);
    // One routed request nobody answers: its line says status 0.
    TestClient lone;
    ASSERT_TRUE(lone.connect(port, false));
    ASSERT_TRUE(lone.write("GET /nobody HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(lone.closedByPeer());

    const std::size_t sent = kConnections * kEach + 1;
    std::vector<std::string> lines = awaitLines(dir.file("log/access.log"), sent);
    ASSERT_EQ(lines.size(), sent);
    int heartbeats = 0;
    for (const std::string &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kAccessLine)) << line;
        EXPECT_EQ(m[1], "127.0.0.1");
        if (m[2] == "GET /nobody HTTP/1.1") {
            EXPECT_EQ(m[3], "0");
            EXPECT_EQ(m[4], "0");
        } else {
            EXPECT_EQ(m[3], "200") << line;
            EXPECT_EQ(m[4], "2") << line;
            ++heartbeats;
        }
    }
    EXPECT_EQ(heartbeats, kConnections * kEach);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("log/access.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(RavenhostAccessLog, ForgedHeadersStayOneEscapedLineAndIgnoredAsksAreLogged) {
    test::TempDir dir;
    ASSERT_TRUE(test::provideDevCertificates(dir.path()));
    std::string httpPort, httpsPort;
    auto host = startHost(dir, "", httpPort, httpsPort, "access_log=access.log\r\nprotectOneMax=1\r\n");
    ASSERT_NE(host->output().find("heart pack url"), std::string::npos) << host->output();
    auto port = static_cast<std::uint16_t>(std::stoi(httpPort));

    // Line ends and control bytes in a header are refused by the parser
    // (400, before any request exists), so the forgery rides in what a header
    // may carry: quotes, backslashes, bytes from 0x80 up.
    const std::string agent = "x\" 200 2 \"-\" \"-\" 0.001\\\"";
    const std::string referer = "[2J\xE4\xB8\xAD\t";
    TestClient c;
    ASSERT_TRUE(c.connect(port, false));
    ASSERT_TRUE(c.write("GET /api/this/heart HTTP/1.1\r\nHost: localhost\r\nUser-Agent: " + agent +
                        "\r\nReferer: " + referer + "\r\n\r\n"));
    Response r;
    ASSERT_TRUE(c.read(r));
    ASSERT_EQ(r.result_int(), 200);
    // Past protectOneMax: ignored, no answer, still a line (status 0).
    for (int i = 0; i < 2; ++i) {
        TestClient routed;
        ASSERT_TRUE(routed.connect(port, false));
        ASSERT_TRUE(routed.write("GET /ask" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
        EXPECT_TRUE(routed.closedByPeer());
    }

    std::vector<std::string> lines = awaitLines(dir.file("access.log"), 3);
    ASSERT_EQ(lines.size(), 3u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kAccessLine)) << lines[0];
    EXPECT_EQ(m[6], "x\\x22 200 2 \\x22-\\x22 \\x22-\\x22 0.001\\x5C\\x22");
    EXPECT_EQ(m[5], "[2J\\xE4\\xB8\\xAD");  // the trailing tab is no part of the value
    for (std::size_t i = 1; i < 3; ++i) {
        ASSERT_TRUE(std::regex_match(lines[i], m, kAccessLine)) << lines[i];
        EXPECT_EQ(m[3], "0") << lines[i];
    }
}

TEST(RavenhostAccessLog, UnwritableFileLeavesTheHostServing) {
    test::TempDir dir;
    ASSERT_TRUE(test::provideDevCertificates(dir.path()));
    std::string httpPort, httpsPort;
    auto host = startHost(dir, "", httpPort, httpsPort, "access_log=no-such-dir/access.log\r\n");
    ASSERT_NE(host->output().find("heart pack url"), std::string::npos) << host->output();
    EXPECT_NE(host->output().find("access log open fail" + kColon + "path(no-such-dir/access.log)."),
              std::string::npos)
        << host->output();
    auto port = static_cast<std::uint16_t>(std::stoi(httpPort));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(heartbeatAnswers(port, false));
}

TEST(RavenhostAccessLog, Sigusr2ReopensAfterARename) {
    test::TempDir dir;
    ASSERT_TRUE(test::provideDevCertificates(dir.path()));
    std::string httpPort, httpsPort;
    auto host = startHost(dir, "", httpPort, httpsPort, "access_log=access.log\r\n");
    ASSERT_NE(host->output().find("heart pack url"), std::string::npos) << host->output();
    auto port = static_cast<std::uint16_t>(std::stoi(httpPort));
    const std::string path = dir.file("access.log"), rotated = dir.file("access.log.1");

    ASSERT_TRUE(heartbeatAnswers(port, false));
    ASSERT_EQ(awaitLines(path, 1).size(), 1u);
    ASSERT_EQ(::rename(path.c_str(), rotated.c_str()), 0);
    host->signal(SIGUSR2);
    // The reopen is asked for on the console thread: the new file appears once it is done.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (!heartbeatAnswers(port, false)) break;
        if (!fileLines(path).empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<std::string> fresh = awaitLines(path, 1);
    ASSERT_FALSE(fresh.empty());
    EXPECT_TRUE(std::regex_match(fresh[0], kAccessLine)) << fresh[0];
    EXPECT_GE(fileLines(rotated).size(), 1u);
    // The host is still up and its lines still go to the new file.
    std::size_t before = fileLines(path).size();
    ASSERT_TRUE(heartbeatAnswers(port, false));
    EXPECT_GT(awaitLines(path, before + 1).size(), before);
}

// curl's output for one request: "VERSION STATUS" then the body.
std::string curl(const std::vector<std::string> &args) {
    std::string command = "curl -s -k --max-time 20 -w '%{http_version} %{http_code}\\n'";
    for (const std::string &a : args) command += " '" + a + "'";
    return test::commandOutput(command);
}

TEST(RavenhostHttp2, BothPortsSpeakItAndAPlugInAnswersAsOverHttp1) {
    test::TempDir dir;
    ASSERT_TRUE(test::provideDevCertificates(dir.path()));
    std::filesystem::create_directories(dir.file("plugins"));
    std::filesystem::copy_file(EXAMPLE_PLUGIN, dir.file("plugins/Example.so"));
    std::string httpPort, httpsPort;
    auto host = startHost(dir, "", httpPort, httpsPort, "access_log=access.log\r\nprotectOneMax=0\r\n[plugOn]\r\nExample=1\r\n");
    ASSERT_NE(host->output().find("heart pack url"), std::string::npos) << host->output();
    const std::string plain = "http://127.0.0.1:" + httpPort, tls = "https://127.0.0.1:" + httpsPort;

    // With prior knowledge on the plain port, by ALPN on the TLS one; the
    // heartbeat, a routed GET and a POST with its body on one connection each.
    EXPECT_EQ(curl({"--http2-prior-knowledge", plain + "/api/this/heart"}), std::string("1\0", 2) + "2 200\n");
    EXPECT_EQ(curl({"--http2", tls + "/example/hello", tls + "/example/none"}),
              "hello from Example2 200\nno such example2 404\n");
    EXPECT_EQ(curl({"--http2-prior-knowledge", "--data-binary", "ping pong", plain + "/example/echo"}),
              "ping pong2 200\n");
    // A client that asks for HTTP/1.1 still gets it.
    EXPECT_EQ(curl({"--http1.1", tls + "/example/hello"}), "hello from Example1.1 200\n");

    std::vector<std::string> lines = awaitLines(dir.file("access.log"), 5);
    ASSERT_EQ(lines.size(), 5u) << test::readFile(dir.file("access.log"));
    int overH2 = 0;
    for (const std::string &line : lines) overH2 += line.find(" HTTP/2.0\" ") != std::string::npos;
    EXPECT_EQ(overH2, 4);
}

TEST(RavenhostHttp2, TheSettingTurnsItOffOnBothPorts) {
    test::TempDir dir;
    ASSERT_TRUE(test::provideDevCertificates(dir.path()));
    std::string httpPort, httpsPort;
    auto host = startHost(dir, "", httpPort, httpsPort, "http2=0\r\n");
    ASSERT_NE(host->output().find("heart pack url"), std::string::npos) << host->output();
    EXPECT_EQ(curl({"--http2", "https://127.0.0.1:" + httpsPort + "/api/this/heart"}), std::string("1\0", 2) + "1.1 200\n");
    // The preface is an HTTP/1.1 request the host cannot read.
    EXPECT_EQ(curl({"--http2-prior-knowledge", "http://127.0.0.1:" + httpPort + "/api/this/heart"}).find("2 200"),
              std::string::npos);
}

}  // namespace
}  // namespace raven
