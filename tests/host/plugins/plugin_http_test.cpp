// Plug-ins answering real requests through the host services, over HTTP and
// HTTPS, in a running ravenhost.
#include "tests/host/http/test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/dev_certs.h"
#include "tests/support/free_port.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace raven {
namespace {

using test::freePort;
using test::Response;
using test::TestClient;

class PluginHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        fs::create_directories(dir_.file("plugins"));
        fs::copy_file(EXAMPLE_PLUGIN, dir_.file("plugins/Example.so"));
        fs::copy_file(std::string(PROBE_DIR) + "/Sender.so", dir_.file("plugins/Sender.so"));
        ASSERT_TRUE(test::provideDevCertificates(dir_.path()));
        start("");
    }
    // The host with further [sys] lines in its config.ini.
    void start(const std::string &sysLines) {
        // A port found free may be taken before the host binds it: then again on others.
        for (int attempt = 0; attempt < 3; ++attempt) {
            httpPort_ = freePort();
            httpsPort_ = freePort();
            test::writeFile(dir_.file("config.ini"),
                            "[sys]\r\nport_http=" + std::to_string(httpPort_) + "\r\nport_https=" +
                                std::to_string(httpsPort_) + "\r\nbind_ip=127.0.0.1\r\npublicIp_url=\r\n"
                                "protectOneMax=1000\r\n" + sysLines + "[plugOn]\r\nExample=1\r\nSender=1\r\n");
            host_ = std::make_unique<test::ChildProcess>(
                std::vector<std::string>{RAVENHOST_PATH, "--run-dir", dir_.path(), "--console", "plain"});
            ASSERT_TRUE(host_->readUntil("heart pack url")) << host_->output();
            if (host_->output().find("start fail") == std::string::npos) break;
        }
        ASSERT_NE(host_->output().find("[server/http] start success"), std::string::npos) << host_->output();
        ASSERT_NE(host_->output().find("[server/https] start success"), std::string::npos) << host_->output();
    }
    void restart(const std::string &sysLines) {
        host_->signal(SIGTERM);
        ASSERT_EQ(host_->waitExit(), 0);
        start(sysLines);
    }
    void TearDown() override {
        host_->signal(SIGTERM);
        EXPECT_EQ(host_->waitExit(), 0);
    }
    Response ask(const std::string &request, bool tls = false) {
        TestClient client;
        Response response;
        EXPECT_TRUE(client.connect(tls ? httpsPort_ : httpPort_, tls));
        EXPECT_TRUE(client.write(request));
        EXPECT_TRUE(client.read(response)) << request;
        return response;
    }

    test::TempDir dir_;
    std::uint16_t httpPort_ = 0;
    std::uint16_t httpsPort_ = 0;
    std::unique_ptr<test::ChildProcess> host_;
};

TEST_F(PluginHttpTest, ExamplePluginAnswersOnBothServers) {
    for (bool tls : {false, true}) {
        Response hello = ask(TestClient::get("/example/hello"), tls);
        EXPECT_EQ(hello.result_int(), 200);
        EXPECT_EQ(hello.body(), "hello from Example");
        const std::string body("a\0b\r\nc", 6);
        Response echo = ask(TestClient::post("/example/echo", body), tls);
        EXPECT_EQ(echo.result_int(), 200);
        EXPECT_EQ(echo.body(), body);
        EXPECT_EQ(ask(TestClient::get("/x/example/other"), tls).result_int(), 404);
    }
}

TEST_F(PluginHttpTest, SendResponseParsesTheHeaderTextAndUsesLow16Bits) {
    Response r = ask(TestClient::post("/send/answer", "payload"));
    EXPECT_EQ(r.result_int(), 201);
    EXPECT_EQ(r.reason(), "Made");
    EXPECT_EQ(r["X-My-Header"], "1");
    EXPECT_EQ(r[boost::beast::http::field::content_type], "text/plain");
    EXPECT_EQ(r.body(), "payload");
}

TEST_F(PluginHttpTest, SendFileServesSmallAndLargeFiles) {
    std::string small = "small file\n";
    std::string large(4096 * 1024 + 100, 'x');
    for (std::size_t i = 0; i < large.size(); i += 4093) large[i] = static_cast<char>('a' + i % 26);
    test::writeFile(dir_.file("small.bin"), small);
    test::writeFile(dir_.file("large.bin"), large);
    for (const auto &[name, content] : {std::pair{"small.bin", &small}, std::pair{"large.bin", &large}}) {
        Response r = ask("GET /send/file HTTP/1.1\r\nHost: x\r\nX-File: " + dir_.file(name) + "\r\n\r\n");
        EXPECT_EQ(r.result_int(), 200) << name;
        EXPECT_EQ(r.body().size(), content->size()) << name;
        EXPECT_TRUE(r.body() == *content) << name;
    }
}

// The heartbeat is answered by the engine thread that reads it while plug-in
// calls wait on the others; it goes unanswered only once every engine thread
// of the server is in a call, and is answered again when they return.
TEST_F(PluginHttpTest, HeartbeatGoesUnansweredOnlyWithEveryEngineThreadInACall) {
    // One worker per processor, and never fewer threads than workers.
    const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const std::string heartbeat = test::getRequest("/api/this/heart");
    for (int taskThreads : {1, workers + 2}) {
        SCOPED_TRACE("task_threads=" + std::to_string(taskThreads));
        ASSERT_NO_FATAL_FAILURE(restart("task_threads=" + std::to_string(taskThreads) + "\r\n"));
        const int threads = std::max(taskThreads, workers);
        std::vector<test::Socket> calls;
        for (int inside = 0; inside < threads; ++inside) {
            test::Socket beat = test::connectLoopback(httpPort_);
            std::string buffer;
            ASSERT_TRUE(test::sendAll(beat.fd(), heartbeat));
            auto answer = test::readAnswer(beat.fd(), buffer);
            ASSERT_TRUE(answer) << inside << " of " << threads << " threads in calls";
            EXPECT_EQ(answer->body, std::string("1\0", 2));
            calls.push_back(test::connectLoopback(httpPort_));
            ASSERT_TRUE(test::sendAll(calls.back().fd(), test::getRequest("/send/wait")));
            ASSERT_TRUE(host_->readUntil("waiting " + std::to_string(inside + 1))) << host_->output();
        }
        // Every thread in a call: nothing reads the heartbeat (a hand-off takes
        // milliseconds; the wait is generous).
        test::Socket late = test::connectLoopback(httpPort_);
        ASSERT_TRUE(late.valid());
        std::string lateBuffer;
        ASSERT_TRUE(test::sendAll(late.fd(), heartbeat));
        EXPECT_FALSE(test::readAnswer(late.fd(), lateBuffer, std::chrono::seconds(2)));
        host_->write("sender open\n");
        auto answer = test::readAnswer(late.fd(), lateBuffer);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, std::string("1\0", 2));
        for (test::Socket &call : calls) {
            std::string buffer;
            auto waited = test::readAnswer(call.fd(), buffer);
            ASSERT_TRUE(waited);
            EXPECT_EQ(waited->body, "waited");
        }
    }
}

}  // namespace
}  // namespace raven
