// The HTTP service inside the ravenhost program: start-up lines, the "server"
// commands and the exit without certificates, as an operator sees them in
// plain mode.
#include "tests/host/http/test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/dev_certs.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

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

}  // namespace
}  // namespace raven
