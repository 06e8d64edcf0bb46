// The debug request line ("sys debug on") on the pane and in the log file:
// credentials in headers never shown, and no header able to start a line of
// its own there.
#include "common/run_dir.h"
#include "host/http/request_route.h"
#include "host/http/responses.h"
#include "host/log/console_log.h"
#include "host/log/host_state.h"
#include "tests/host/http/service_servers.h"
#include "tests/host/http/test_client.h"
#include "tests/host/log/console_fixture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>

namespace raven {
namespace {

// The pane's text; engine threads write close lines while the test reads.
class Pane : public ConsoleView {
public:
    void append(const TextStyle &, StyleIndex, std::string_view text) override {
        std::lock_guard lock(mutex_);
        text_.append(text);
    }
    void replaceAll(std::string_view) override {}
    std::string take() {
        std::lock_guard lock(mutex_);
        return std::exchange(text_, {});
    }

private:
    std::mutex mutex_;  // guards text_
    std::string text_;
};

int answerAll(const RoutedRequest &r) {
    sendAnswer(r.isHttps, r.connId, 200, std::nullopt, {}, "routed");
    return 1;
}

class DebugLinesTest : public test::ConsoleFixture {
protected:
    void SetUp() override {
        test::ConsoleFixture::SetUp();
        writeConfig("[sys]\r\nbind_ip=127.0.0.1\r\n");
        ASSERT_EQ(servers_.start(dir_, "/api/this/heart", &answerAll), "");
        hostState().debugSwitch = 1;
        setConsoleView(&pane_);
    }
    void TearDown() override {
        test::ServiceServers::stop();
        test::ConsoleFixture::TearDown();
    }
    // The pane's text and the log file's, after one request with these header lines.
    std::pair<std::string, std::string> logged(const std::string &headerLines) {
        test::TestClient client;
        EXPECT_TRUE(client.connect(servers_.httpPort, false));
        EXPECT_TRUE(client.write("GET /x HTTP/1.1\r\nHost: h\r\n" + headerLines + "\r\n"));
        test::Response answer;
        EXPECT_TRUE(client.read(answer));  // the request line is written before the answer
        return {pane_.take(), test::readFile(dir_.file("log/console.txt"))};
    }

    test::ServiceServers servers_;
    Pane pane_;
};

TEST_F(DebugLinesTest, CredentialsAreMaskedAndNoHeaderStartsALine) {
    struct Case {
        const char *name;
        std::string headerLines;
        std::string shown;     // a part of the line's header block
        std::string neverShown;
    };
    const std::vector<Case> cases = {
        {"authorization", "Authorization: Basic dXNlcjpTM2NyZXQ=\r\n", "Authorization:******", "dXNlcjpTM2NyZXQ="},
        {"proxy authorization", "proxy-AUTHORIZATION: Bearer T0ken-991\r\n", "proxy-AUTHORIZATION:******", "T0ken-991"},
        {"cookie", "Cookie: sid=Sess10n-42; theme=dark\r\n", "Cookie:******", "Sess10n-42"},
        {"other headers stay", "X-Trace: abc-123\r\n", "Host:h\\x0d\\x0aX-Trace:abc-123", "\r\nX-Trace"},
        // A header line that reads like a log line of its own.
        {"forged line", "999.: [sys] forged line\r\n", "\\x0d\\x0a999.:[sys] forged line", "\n999."},
    };
    for (const Case &c : cases) {
        pane_.take();
        auto [pane, file] = logged(c.headerLines);
        EXPECT_NE(pane.find(c.shown), std::string::npos) << c.name << ": " << pane;
        EXPECT_NE(file.find(c.shown), std::string::npos) << c.name << ": " << file;
        EXPECT_EQ(pane.find(c.neverShown), std::string::npos) << c.name << ": " << pane;
        EXPECT_EQ(file.find(c.neverShown), std::string::npos) << c.name << ": " << file;
    }
}

}  // namespace
}  // namespace raven
