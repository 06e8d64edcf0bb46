// The real host with Linkwisp killed with SIGKILL in the middle of a burst of
// creates from several clients: data.db must pass SQLite's integrity check and
// hold every create that was answered, and a host started again on the same
// run directory must serve those links.
#include "common/http_client.h"
#include "tests/plugins/linkwisp/host_run_dir.h"
#include "tests/support/host_process.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace raven {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string post(const std::string &url, const std::string &body) {
    HttpFetchArgs args;
    args.method = kHttpPost;
    args.bodyBytes = body;
    args.timeouts = {5000ms, 30000ms, 60000ms};
    return httpFetchBytes(url, args);
}

std::string createForm(const std::string &path, const std::string &setKey) {
    return "param_url=%2F" + path.substr(1) + "&param_password=" + setKey + "&param_type=creat&param_authKey=op-code-1";
}

// The short paths in data.db, and what PRAGMA integrity_check says of it.
struct DatabaseView {
    std::string integrity;
    std::set<std::string> paths;
};

DatabaseView readDatabase(const std::string &file) {
    DatabaseView view;
    sqlite3 *db = nullptr;
    // Read-write: a journal the killed host left behind is rolled back first.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        view.integrity = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return view;
    }
    auto each = [&](const char *sql, auto &&row) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                if (const unsigned char *text = sqlite3_column_text(st, 0)) row(reinterpret_cast<const char *>(text));
        sqlite3_finalize(st);
    };
    each("PRAGMA integrity_check", [&](const char *text) { view.integrity += text; });
    each("SELECT su_url FROM su_url", [&](const char *text) { view.paths.insert(text); });
    sqlite3_close(db);
    return view;
}

TEST(LinkwispHostKill, KilledDuringCreatesKeepsEveryAnsweredCreate) {
    test::LinkwispRunDir dir;
    ASSERT_TRUE(dir.stage("protectOneMax=100000\r\n", "op-code-1,"));
    const test::TempDir &run = dir.run;
    const std::string &host = dir.host, &store = dir.store;
    const std::string database = run.file("plugins/Linkwisp/data.db");
    fs::create_directories(run.file("log"));

    int starts = 0;  // each start writes a file of its own
    std::unique_ptr<test::LoggedProcess> storeProcess, first;
    dir.startStoreAndHost<test::LoggedProcess>(
        [&](const std::vector<std::string> &argv) {
            return std::make_unique<test::LoggedProcess>(argv, run.file("log/start-" + std::to_string(++starts) + ".txt"));
        },
        storeProcess, first);
    test::LoggedProcess &devstore = *storeProcess;
    ASSERT_NE(devstore.output().find("devstore listening on " + store), std::string::npos) << devstore.output();
    ASSERT_NE(first->output().find("heart pack url"), std::string::npos) << first->output();
    ASSERT_EQ(first->output().find("start fail"), std::string::npos) << first->output();

    // Each client creates its own paths, one after the other, until the host
    // no longer answers.
    constexpr int kClients = 4;
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> answered;  // path, set-key; under lock
    std::atomic<int> answeredCount{0}, refused{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0;; ++i) {
                const std::string path = "/k" + std::to_string(c) + "-" + std::to_string(i);
                const std::string setKey = "sk" + std::to_string(c) + "x" + std::to_string(i) + "y";
                std::string page = post(host + "/linkwisp/creat", createForm(path, setKey));
                if (page.empty()) return;  // no answer: the host is gone
                if (page.find(setKey) == std::string::npos) {
                    ++refused;
                    continue;
                }
                std::lock_guard hold(lock);
                answered.emplace_back(path, setKey);
                ++answeredCount;
            }
        });
    // Killed while the clients are still creating.
    constexpr int kBeforeKill = 30;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (answeredCount.load() < kBeforeKill && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    first->signal(SIGKILL);
    auto status = first->waitStatus();
    for (auto &t : clients) t.join();
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    ASSERT_GE(answered.size(), static_cast<std::size_t>(kBeforeKill)) << first->output();
    EXPECT_EQ(refused.load(), 0) << first->output();

    const bool journalLeft = fs::exists(database + "-journal");
    DatabaseView db = readDatabase(database);
    EXPECT_EQ(db.integrity, "ok");
    int missing = 0;
    for (const auto &[path, setKey] : answered)
        if (!db.paths.count(path)) {
            ++missing;
            ADD_FAILURE() << "answered create " << path << " is not in data.db";
        }
    std::printf("%zu creates answered before the kill, %zu rows in data.db, %d missing, journal left: %s\n",
                answered.size(), db.paths.size(), missing, journalLeft ? "yes" : "no");
    RecordProperty("answered_creates", static_cast<int>(answered.size()));

    // Started again on the same run directory: it serves, and the set-key of a
    // create answered before the kill still works.
    first.reset();
    test::LoggedProcess again({RAVENHOST_PATH, "--run-dir", run.path(), "--console", "plain"},
                              run.file("log/host-again.txt"));
    ASSERT_TRUE(again.waitForOutput("heart pack url")) << again.output();
    EXPECT_EQ(httpFetchBytes(host + "/api/this/heart"), std::string("1\0", 2));
    const auto &[path, setKey] = answered.front();
    std::string page = post(host + "/linkwisp/set", "param_url=%2F" + path.substr(1) + "&param_key=" + setKey +
                                                        "&param_content=after");
    EXPECT_NE(page.find("提交成功"), std::string::npos) << page;
    EXPECT_EQ(httpFetchBytes(store + "/p" + path), "after");
    page = post(host + "/linkwisp/creat", createForm("/after-restart", "sk-after"));
    EXPECT_NE(page.find("sk-after"), std::string::npos) << page;
    EXPECT_EQ(readDatabase(database).paths.count("/after-restart"), 1u);

    again.signal(SIGTERM);
    EXPECT_EQ(again.waitExit(), 0) << again.output();
    devstore.signal(SIGTERM);
    devstore.waitStatus();
}

}  // namespace
}  // namespace raven
