#include "tools/devstore/dev_store.h"

#include "common/datetime.h"
#include "common/http_client.h"
#include "tests/plugins/linkwisp/fake_store.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace raven::devstore;
using raven::test::FakeStore;
using raven::test::TempDir;

namespace {

class DevStoreTest : public ::testing::Test {
protected:
    Response send(http::verb verb, const std::string &target, const std::string &body = "",
                  std::vector<std::pair<http::field, std::string>> fields = {}) {
        Request req{verb, target, 11};
        for (auto &[f, v] : fields) req.set(f, v);
        req.body() = body;
        if (verb == http::verb::put || verb == http::verb::post) req.prepare_payload();
        return store.handle(req);
    }
    std::vector<std::pair<http::field, std::string>> restAuth(std::string date = raven::httpDateNow()) {
        return {{http::field::authorization, "Basic " + FakeStore::base64("op:pw")}, {http::field::date, date}};
    }
    std::vector<std::pair<http::field, std::string>> purgeAuth(const std::string &urls,
                                                               std::string date = raven::httpDateNow()) {
        return {{http::field::authorization,
                 "UpYun bkt:op:" + FakeStore::purgeSignature(urls, "bkt", date, "pw")},
                {http::field::date, date}};
    }

    TempDir dir;
    DevStore store{{dir.path(), "bkt", "op", "pw", "http://10.1.2.3:8080"}};
};

// Both texts present, and first before second: find() alone would pass a
// missing field, npos being greater than any place.
::testing::AssertionResult comesBefore(const std::string &page, const std::string &first, const std::string &second) {
    std::size_t a = page.find(first), b = page.find(second);
    if (a == std::string::npos) return ::testing::AssertionFailure() << first << " missing";
    if (b == std::string::npos) return ::testing::AssertionFailure() << second << " missing";
    if (a > b) return ::testing::AssertionFailure() << first << " after " << second;
    return ::testing::AssertionSuccess();
}

std::string dateFromNow(long seconds) {
    std::time_t t = std::time(nullptr) + seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    return raven::httpDateText(raven::toDateTime(tm));
}

}  // namespace

TEST(DevStorePaths, DecodeRefusesWhatLeavesTheBucket) {
    EXPECT_EQ(decodeStorePath("/p/abc"), "/p/abc");
    EXPECT_EQ(decodeStorePath("/p/%E4%B8%AD?x=1"), "/p/\xE4\xB8\xAD");
    for (const char *bad : {"/p/../x", "/p/%2E%2E/x", "/p//x", "/p/", "/.", "p", "/p/%2", "/p/%00", "/a%5Cb"})
        EXPECT_EQ(decodeStorePath(bad), std::nullopt) << bad;
}

TEST(DevStoreDates, Rfc1123OnlyInGmt) {
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37"), std::nullopt);
    EXPECT_EQ(parseHttpDate("1994-11-06"), std::nullopt);
}

TEST_F(DevStoreTest, PutThenPublicGetThenDelete) {
    auto put = send(http::verb::put, "/bkt/p/%E4%B8%AD", "<p>page</p>", restAuth());
    EXPECT_EQ(put.result(), http::status::ok);
    EXPECT_EQ(put.body(), "");
    auto get = send(http::verb::get, "/p/%E4%B8%AD");
    EXPECT_EQ(get.result(), http::status::ok);
    EXPECT_EQ(get.body(), "<p>page</p>");
    EXPECT_EQ(get[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/bkt/p/\xE4\xB8\xAD"));
    EXPECT_EQ(send(http::verb::delete_, "/bkt/p/%E4%B8%AD", "", restAuth()).result(), http::status::ok);
    EXPECT_EQ(send(http::verb::get, "/p/%E4%B8%AD").result(), http::status::not_found);
    EXPECT_EQ(send(http::verb::delete_, "/bkt/p/%E4%B8%AD", "", restAuth()).result(), http::status::not_found);
}

TEST_F(DevStoreTest, RestRefusesBadAuthDatesAndPaths) {
    struct Case {
        std::string name;
        std::vector<std::pair<http::field, std::string>> fields;
        std::string target;
        http::status status;
    } cases[] = {
        {"no auth", {{http::field::date, raven::httpDateNow()}}, "/bkt/p/a", http::status::unauthorized},
        {"wrong password", {{http::field::authorization, "Basic " + FakeStore::base64("op:px")}, {http::field::date, raven::httpDateNow()}}, "/bkt/p/a", http::status::unauthorized},
        {"no date", {{http::field::authorization, "Basic " + FakeStore::base64("op:pw")}}, "/bkt/p/a", http::status::unauthorized},
        {"date 8 h off", restAuth(dateFromNow(-8 * 3600)), "/bkt/p/a", http::status::unauthorized},
        {"date 31 min ahead", restAuth(dateFromNow(31 * 60)), "/bkt/p/a", http::status::unauthorized},
        {"other bucket", restAuth(), "/other/p/a", http::status::not_found},
        {"dot dot", restAuth(), "/bkt/p/%2E%2E/%2E%2E/x", http::status::bad_request},
    };
    for (auto &c : cases)
        EXPECT_EQ(send(http::verb::put, c.target, "x", c.fields).result(), c.status) << c.name;
    EXPECT_EQ(send(http::verb::put, "/bkt/p/a", "x", restAuth(dateFromNow(-20 * 60))).result(), http::status::ok);
    // Two blanks after the colon, as the remove request writes it.
    EXPECT_EQ(send(http::verb::delete_, "/bkt/p/a", "",
                   {{http::field::authorization, " Basic " + FakeStore::base64("op:pw")}, {http::field::date, raven::httpDateNow()}})
                  .result(),
              http::status::ok);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/x"));
}

TEST(DevStoreSignature, PurgeSignatureMatchesAKnownAnswer) {
    // Worked out apart from the code: md5 of "http://a/x&bkt&<date>&" + md5("pw").
    EXPECT_EQ(purgeSignature("http://a/x", "bkt", "Wed, 21 Aug 2019 04:13:56 GMT", "pw"),
              "105f64a1e9aefdca927fe0b657a6d615");
}

TEST_F(DevStoreTest, PurgeChecksTheSignatureAndIsRecorded) {
    const std::string urls = "http://s/p/a\\nhttp://s/p/b";
    auto ok = send(http::verb::post, "/purge/", "purge=" + urls, purgeAuth(urls));
    EXPECT_EQ(ok.result(), http::status::ok);
    EXPECT_EQ(ok.body().substr(0, 6), "{\"inva");
    auto forged = send(http::verb::post, "/purge/", "purge=http://s/p/c", purgeAuth(urls));
    EXPECT_EQ(forged.result(), http::status::unauthorized);
    EXPECT_EQ(forged.body().substr(0, 6), "{\"msg\"");
    std::string log = raven::test::readFile(dir.path() + "/purge.log");
    EXPECT_NE(log.find("\t" + urls + "\n"), std::string::npos);
    EXPECT_EQ(log.find("p/c"), std::string::npos);
}

TEST_F(DevStoreTest, FormPagesPostGbkToTheHost) {
    auto creat = send(http::verb::get, "/form/creat");
    EXPECT_EQ(creat.result(), http::status::ok);
    EXPECT_NE(creat.body().find("action=\"http://10.1.2.3:8080/linkwisp/creat\" accept-charset=\"GBK\""), std::string::npos);
    // The authorisation code is the last field, as the plug-in reads it.
    EXPECT_TRUE(comesBefore(creat.body(), "param_type", "param_authKey"));
    auto set = send(http::verb::get, "/form/set");
    EXPECT_NE(set.body().find("action=\"http://10.1.2.3:8080/linkwisp/set\""), std::string::npos);
    EXPECT_TRUE(comesBefore(set.body(), "param_key", "param_content"));
    auto index = send(http::verb::get, "/");
    EXPECT_NE(index.body().find("href=\"/form/creat\""), std::string::npos);
    EXPECT_NE(index.body().find("href=\"/form/set\""), std::string::npos);
}

// The program itself, spoken to over TCP with the shared HTTP client.
TEST(DevStoreProgram, ServesOverTcpAndStopsOnSigterm) {
    TempDir dir;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string root = dir.path() + "/data";
    const char *argv[] = {DEVSTORE_BIN, "--port", "0", "--root", root.c_str(), "--bucket", "bkt", "--user", "op",
                          "--password", "pw", "--host-url", "http://h:1", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, DEVSTORE_BIN, &actions, nullptr, const_cast<char **>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    std::string banner;
    char c;
    while (banner.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) banner.push_back(c);
    std::size_t at = banner.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << banner;
    std::string base = banner.substr(at, banner.find(' ', at) - at);

    raven::HttpFetchArgs put;
    put.method = raven::kHttpPut;
    put.bodyBytes = "hello";
    put.extraHeaders = "Authorization: Basic " + FakeStore::base64("op:pw") + "\r\nDate: " + raven::httpDateNow() +
                       "\r\nContent-Length: 5";
    EXPECT_EQ(raven::httpFetchText(base + "/bkt/p/x", put), "");
    EXPECT_NE(put.rawHeaders.find("200 OK"), std::string::npos) << put.rawHeaders;
    EXPECT_EQ(raven::httpFetchBytes(base + "/p/x"), "hello");

    kill(pid, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "devstore did not stop on SIGTERM";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(out[0]);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}
