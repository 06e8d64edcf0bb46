// The plug-in with "[db] url" set: the same journeys as with data.db, held
// in PostgreSQL; a dropped table or a stopped server answers "error store"
// and the next request after they are back succeeds without a reload; the
// password never reaches a line.
#include "tests/plugins/linkwisp/plugin_fixture.h"
#include "tests/support/free_port.h"
#include "tests/support/postgres_server.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

using namespace raven::test;

namespace {

using Lines = std::vector<HostLine>;

class LinkwispPgTest : public LinkwispFixture {
protected:
    void SetUp() override {
        if (PostgresServer::binDir().empty()) GTEST_SKIP() << "PostgreSQL server programs are not installed";
        LinkwispFixture::SetUp();
        ASSERT_TRUE(server.start()) << server.log();
        ASSERT_EQ(server.sql(readFile(std::string(LINKWISP_SOURCE_DIR) + "/schema-postgresql.sql")), "");
    }
    void useDatabase(const std::string &url) {
        writeFile(folder + "/config.ini", readFile(folder + "/config.ini") + "[db]\r\nurl=" + url +
                                              "\r\nstatement_timeout_ms=1000\r\n");
    }
    std::string pgRows() {
        return server.sql("SELECT coalesce(string_agg(su_url, ',' ORDER BY id), '') FROM su_url");
    }
    Lines storeFailure(const std::string &path) {
        return {{"Linkwisp/creat", gbk("fail(error store)：ip(10.0.0.9),url(" + path + "),key(******)."), "red", 0}};
    }
    static constexpr const char *kStoreFailedPage = "N|操作失败|保存失败，请重试！ <a href=\"http://forms/creat\">返回</a>";

    PostgresServer server;
};

}  // namespace

TEST_F(LinkwispPgTest, JourneyIsHeldInPostgresqlNotInDataDb) {
    useDatabase(server.url());
    load();
    EXPECT_EQ(HostRecorder::takeLines(), (Lines{{"Linkwisp", "init success.", "yellow", 1}}));

    EXPECT_EQ(post("/linkwisp/creat", createForm("/abc", "s1", "creat", "alpha")), "C|/abc|s1");
    EXPECT_EQ(post("/linkwisp/creat", createForm("/abc", "s9", "creat", "alpha")).substr(0, 14), "N|创建失败");
    EXPECT_EQ(post("/linkwisp/set", setForm("/abc", "s1", "one")).substr(0, 14), "N|提交成功");
    EXPECT_EQ(post("/linkwisp/creat", createForm("/abc", "s2", "change", "beta42")), "C|/abc|s2");
    EXPECT_EQ(post("/linkwisp/set", setForm("/abc", "s1", "old")).substr(0, 14), "N|提交失败");
    EXPECT_EQ(post("/linkwisp/set", setForm("/abc", "s2", "two")).substr(0, 14), "N|提交成功");
    EXPECT_EQ(store.pages().at("/p/abc"), "two");
    EXPECT_EQ(pgRows(), "/abc");
    EXPECT_EQ(server.sql("SELECT \"setKey\" LIKE 'pbkdf2-sha256$%' FROM su_url"), "t");
    EXPECT_TRUE(rows().empty());  // data.db is left alone

    EXPECT_EQ(post("/linkwisp/creat", createForm("/abc", "x", "del", "alpha")).substr(0, 14), "N|删除成功");
    EXPECT_EQ(pgRows(), "");
}

TEST_F(LinkwispPgTest, MissingTableAndStoppedServerAnswerErrorStoreUntilBack) {
    useDatabase(server.url());
    ASSERT_EQ(server.sql("DROP TABLE su_url"), "");
    load();
    auto loadLines = HostRecorder::takeLines();
    ASSERT_EQ(loadLines.size(), 2u);
    EXPECT_EQ(loadLines[0].content.rfind("link store unreachable: " + server.url() + " (", 0), 0u) << loadLines[0];
    EXPECT_EQ(loadLines[0].colour, "red");

    EXPECT_EQ(post("/linkwisp/creat", createForm("/a", "k", "creat", "alpha")), kStoreFailedPage);
    EXPECT_EQ(HostRecorder::takeLines(), storeFailure("/a"));
    EXPECT_EQ(post("/linkwisp/set", setForm("/a", "k", "x")).substr(0, 14), "N|提交失败");

    // The table arrives: the very next request works, no reload.
    ASSERT_EQ(server.sql(readFile(std::string(LINKWISP_SOURCE_DIR) + "/schema-postgresql.sql")), "");
    EXPECT_EQ(post("/linkwisp/creat", createForm("/a", "k", "creat", "alpha")), "C|/a|k");
    EXPECT_EQ(post("/linkwisp/set", setForm("/a", "k", "published")).substr(0, 14), "N|提交成功");

    // The server goes away with the plug-in's connections, then comes back.
    ASSERT_TRUE(server.stop()) << server.log();
    HostRecorder::takeLines();
    EXPECT_EQ(post("/linkwisp/creat", createForm("/b", "k", "creat", "alpha")), kStoreFailedPage);
    EXPECT_EQ(HostRecorder::takeLines(), storeFailure("/b"));
    EXPECT_EQ(post("/linkwisp/creat", createForm("/a", "k2", "change", "alpha")).substr(0, 14), "N|操作失败");
    EXPECT_EQ(HostRecorder::takeLines(),
              (Lines{{"Linkwisp/change", gbk("fail(error store)：ip(10.0.0.9),url(/a),key(******)."), "red", 0}}));

    ASSERT_TRUE(server.resume()) << server.log();
    EXPECT_EQ(post("/linkwisp/creat", createForm("/b", "k", "creat", "alpha")), "C|/b|k");
    EXPECT_EQ(post("/linkwisp/set", setForm("/a", "k", "x")).substr(0, 14), "N|提交成功");
    EXPECT_EQ(pgRows(), "/a,/b");
}

// A database that is frozen (SIGSTOP: connections stay open, bytes are
// acknowledged, nothing is answered): a create answers "error store" at the
// store's own limit, not when the database runs again, and the next one after
// the thaw succeeds on a new connection.
TEST_F(LinkwispPgTest, FrozenServerAnswersErrorStoreWithinTheLimit) {
    using namespace std::chrono_literals;
    useDatabase(server.url());
    load();
    ASSERT_EQ(post("/linkwisp/creat", createForm("/a", "k", "creat", "alpha")), "C|/a|k");
    HostRecorder::takeLines();

    ASSERT_TRUE(server.freeze(true)) << server.log();
    auto answer = std::async(std::launch::async, [&] { return post("/linkwisp/creat", createForm("/b", "k", "creat", "alpha")); });
    // A bound, not a speed: the statement limit here is one second.
    const bool answered = answer.wait_for(20s) == std::future_status::ready;
    ASSERT_TRUE(server.freeze(false)) << server.log();
    EXPECT_TRUE(answered) << "no answer while the database was frozen";
    EXPECT_EQ(answer.get(), kStoreFailedPage);
    EXPECT_EQ(HostRecorder::takeLines(), storeFailure("/b"));

    EXPECT_EQ(post("/linkwisp/creat", createForm("/c", "k", "creat", "alpha")), "C|/c|k");
    EXPECT_EQ(pgRows(), "/a,/c");
}

// A setting libpq cannot parse: its message would quote the setting with
// the password, so the line says only that the setting is unreadable.
TEST_F(LinkwispPgTest, UnparsableSettingShowsAFixedTextAndNoPassword) {
    useDatabase("postgresql://raven:Leak%zz-8842@127.0.0.1:" + std::to_string(server.port()) + "/postgres");
    load();
    auto lines = HostRecorder::takeLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].content, "link store unreachable: unreadable connection setting");
    EXPECT_EQ(post("/linkwisp/creat", createForm("/a", "k", "creat", "alpha")), kStoreFailedPage);
    reload();
    for (const auto &line : HostRecorder::takeLines()) EXPECT_EQ(line.content.find("Leak"), std::string::npos) << line;
    EXPECT_EQ(logFileText().find("Leak"), std::string::npos);
}

TEST_F(LinkwispPgTest, PasswordOfTheSettingReachesNoLine) {
    useDatabase("postgresql://raven:s3cret@127.0.0.1:" + std::to_string(freePort()) + "/postgres");
    load();
    EXPECT_EQ(post("/linkwisp/creat", createForm("/a", "k", "creat", "alpha")), kStoreFailedPage);
    reload();
    auto lines = HostRecorder::takeLines();
    int unreachable = 0;
    for (const auto &line : lines) {
        EXPECT_EQ(line.content.find("s3cret"), std::string::npos) << line;
        unreachable += line.content.rfind("link store unreachable: postgresql://raven:****@127.0.0.1:", 0) == 0;
    }
    EXPECT_EQ(unreachable, 2);  // at load and at reload
    EXPECT_EQ(logFileText().find("s3cret"), std::string::npos);
}

// The database restarts in the middle of a burst of creates from four
// threads: every create answered "created" is a row, the ones in between
// answer "error store", and the same plug-in goes on afterwards.
TEST_F(LinkwispPgTest, RestartDuringCreatesLosesNoAnsweredCreate) {
    useDatabase(server.url());
    load();
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    constexpr int kWhileDown = 8;  // answers waited for while the server is down
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string body = createForm("/r" + std::to_string(t) + "-" + std::to_string(i), "k", "creat", "alpha");
                httpAsk(0, 1000 + t * 100 + i, kIp, "POST", "/linkwisp/creat", "", "", body.data(),
                        static_cast<intptr_t>(body.size()));
                ++answered;
            }
        });
    auto waitForAnswers = [&](int count) {
        for (int i = 0; i < 6000 && answered.load() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    waitForAnswers(8);
    ASSERT_TRUE(server.stop()) << server.log();
    const int stoppedAt = answered.load();
    waitForAnswers(stoppedAt + kWhileDown);
    ASSERT_TRUE(server.resume()) << server.log();
    for (auto &th : threads) th.join();

    std::set<std::string> created, rows;
    int storeFailures = 0;
    for (const auto &r : HostRecorder::takeReplies()) {
        if (r.body.rfind("C|", 0) == 0)
            created.insert(r.body.substr(2, r.body.rfind('|') - 2));
        else
            storeFailures += r.body == kStoreFailedPage;
    }
    EXPECT_EQ(static_cast<int>(created.size()) + storeFailures, kThreads * kEach);
    EXPECT_GE(storeFailures, kWhileDown - kThreads);  // those already past their commit may succeed
    std::string all = server.sql("SELECT string_agg(su_url, ',') FROM su_url") + ",";
    for (std::size_t start = 0, comma; (comma = all.find(',', start)) != std::string::npos; start = comma + 1)
        if (comma > start) rows.insert(all.substr(start, comma - start));
    for (const auto &path : created) EXPECT_EQ(rows.count(path), 1u) << path;
    EXPECT_EQ(post("/linkwisp/creat", createForm("/after", "k", "creat", "alpha")), "C|/after|k");
}
