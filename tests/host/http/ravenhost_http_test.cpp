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

TEST(RavenhostHttp, PortTakenIsReportedAndServerCommandsWork) {
    test::TempDir dir;
    ASSERT_TRUE(test::provideDevCertificates(dir.path()));
    boost::asio::io_context io;
    auto blocker = std::make_unique<boost::asio::ip::tcp::acceptor>(
        io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0});
    ::fcntl(blocker->native_handle(), F_SETFD, FD_CLOEXEC);  // the host must not inherit it
    std::string httpPort = std::to_string(blocker->local_endpoint().port());
    std::string httpsPort = std::to_string(freePort());
    test::writeFile(dir.file("config.ini"), "[sys]\r\nport_http=" + httpPort + "\r\nport_https=" + httpsPort +
                                                "\r\nbind_ip=127.0.0.1\r\npublicIp_url=\r\n");

    ChildProcess host({RAVENHOST_PATH, "--run-dir", dir.path(), "--console", "plain"});
    ASSERT_TRUE(host.readUntil("heart pack url")) << host.output();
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

TEST(RavenhostHttp, WithoutCertificatesStartUpEnds) {
    test::TempDir dir;
    test::writeFile(dir.file("config.ini"), "[sys]\r\nport_http=0\r\nport_https=0\r\nbind_ip=127.0.0.1\r\n");
    ChildProcess host({RAVENHOST_PATH, "--run-dir", dir.path(), "--console", "plain"});
    EXPECT_TRUE(host.readUntil("[server/error] SPECIAL_SERVER_INDEX < 0")) << host.output();
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_EQ(host.output().find("heart pack url"), std::string::npos);
}

}  // namespace
}  // namespace raven
