// linkwisp-migrate: a data.db copied into PostgreSQL keeps its row order and
// its keys verify as before; a table with rows is refused unless appended to;
// failures copy nothing and never show the password.
#include "plugins/linkwisp/key_hash.h"
#include "plugins/linkwisp/pg_link_store.h"
#include "tools/linkwisp-migrate/migrate.h"

#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/postgres_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

using namespace raven::linkwisp;
using raven::test::ChildProcess;
using raven::test::PostgresServer;
using raven::test::TempDir;

namespace {

class MigrateTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (PostgresServer::binDir().empty()) GTEST_SKIP() << "PostgreSQL server programs are not installed";
        ASSERT_TRUE(server.start()) << server.log();
        ASSERT_EQ(server.sql(raven::test::readFile(std::string(LINKWISP_SOURCE_DIR) + "/schema-postgresql.sql")), "");
        db = dir.file("data.db");
        sqlite(raven::test::readFile(std::string(LINKWISP_SOURCE_DIR) + "/schema.sql"));
    }
    void sqlite(const std::string &sql) {
        sqlite3 *h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
        sqlite3_close(h);
    }
    // A file as years of use leave it: hashed and clear keys, a key-less row,
    // a Chinese path, two rows of one path, gaps and row ids out of the order
    // the rows were written in.
    void fillLikeAnOldFile() {
        sqlite("INSERT INTO su_url (rowid, su_url, authKey, setKey, time_creat) VALUES "
               "(50, '/late', '" + hashKey("code") + "', '" + hashKey("late-key") + "', '1700000050'), "
               "(7, '/old', 'code', 'clear-key', '1500000000'), "
               "(9, '/gone', 'code', 'x', '1500000001'), "
               "(12, '/\xE4\xB8\xAD\xE6\x96\x87', 'code', NULL, '1600000000'), "
               "(20, '/old', 'code', 'second-old', '1600000001');"
               "DELETE FROM su_url WHERE rowid = 9;");
    }
    std::string targetRows() {
        return server.sql("SELECT string_agg(su_url || '|' || coalesce(time_creat, '-'), ',' ORDER BY id) FROM su_url");
    }
    std::optional<int> runTool(std::vector<std::string> args, std::string *out = nullptr) {
        args.insert(args.begin(), LINKWISP_MIGRATE);
        ChildProcess tool(args);
        if (!tool.started()) return std::nullopt;
        tool.closeInput();
        tool.readUntil("\x01never printed\x01", std::chrono::seconds(60));
        if (out) *out = tool.output();
        return tool.waitExit(std::chrono::seconds(60));
    }

    PostgresServer server;
    TempDir dir;
    std::string db;
};

}  // namespace

TEST_F(MigrateTest, CopiesInRowOrderAndKeysStillVerify) {
    fillLikeAnOldFile();
    std::string out;
    ASSERT_EQ(runTool({db, server.url()}, &out), 0);
    EXPECT_EQ(out, "copied 4 rows from " + db + " to postgresql://raven@127.0.0.1:" + std::to_string(server.port()) +
                       "/postgres in row order (2 keys hashed, 5 in the clear)\n");
    EXPECT_EQ(targetRows(), "/old|1500000000,/\xE4\xB8\xAD\xE6\x96\x87|1600000000,/old|1600000001,/late|1700000050");

    // As the plug-in will read them, through the PostgreSQL store.
    PgLinkStore store(server.url(), PgLimits{}, 1);
    auto oldKey = store.firstSetKey("/old");
    ASSERT_TRUE(oldKey);
    EXPECT_TRUE(verifyKey(*oldKey, "clear-key"));  // the first of the two rows, in the clear
    auto lateKey = store.firstSetKey("/late");
    ASSERT_TRUE(lateKey);
    EXPECT_EQ(lateKey->rfind("pbkdf2-sha256$", 0), 0u);
    EXPECT_TRUE(verifyKey(*lateKey, "late-key"));
    EXPECT_FALSE(verifyKey(*lateKey, "wrong"));
    EXPECT_EQ(store.firstSetKey("/\xD6\xD0\xCE\xC4"), "");  // the row is there, without a key
    EXPECT_EQ(server.sql("SELECT count(*) FROM su_url WHERE \"setKey\" IS NULL"), "1");
    // New rows follow the copied ones.
    EXPECT_EQ(store.createLink("/new", "c", "k", "1"), LinkStore::CreateOutcome::Inserted);
    EXPECT_EQ(server.sql("SELECT su_url FROM su_url ORDER BY id DESC LIMIT 1"), "/new");
}

TEST_F(MigrateTest, TableWithRowsIsRefusedUnlessAppending) {
    fillLikeAnOldFile();
    ASSERT_EQ(server.sql("INSERT INTO su_url (su_url, \"setKey\") VALUES ('/old', 'shared-first')"), "");
    EXPECT_EQ(runTool({db, server.url()}), 3);
    EXPECT_EQ(server.sql("SELECT count(*) FROM su_url"), "1");

    EXPECT_EQ(runTool({"--append", db, server.url()}), 0);
    EXPECT_EQ(server.sql("SELECT count(*) FROM su_url"), "5");
    // What was there stays first.
    EXPECT_EQ(server.sql("SELECT \"setKey\" FROM su_url WHERE su_url = '/old' ORDER BY id LIMIT 1"), "shared-first");
}

TEST_F(MigrateTest, UsageMistakesCopyNothing) {
    fillLikeAnOldFile();
    EXPECT_EQ(runTool({}), 2);
    EXPECT_EQ(runTool({db, server.url(), "extra"}), 2);
    EXPECT_EQ(runTool({"--force", db, server.url()}), 2);
    EXPECT_EQ(runTool({dir.file("missing.db"), server.url()}), 1);
    EXPECT_EQ(server.sql("SELECT count(*) FROM su_url"), "0");
}

// Failures are whole (nothing copied) and their text never holds the password.
TEST_F(MigrateTest, FailuresCopyNothingAndHideThePassword) {
    fillLikeAnOldFile();
    const std::string deadUrl =
        "postgresql://raven:s3cret@127.0.0.1:" + std::to_string(raven::test::freePort()) + "/postgres";
    const std::string withPassword = "postgresql://raven:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/postgres";
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("other.db").c_str(), &h), SQLITE_OK);
    sqlite3_exec(h, "CREATE TABLE other (x TEXT);", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    raven::test::writeFile(dir.file("junk.db"), "no database at all, only text long enough to look like one");

    struct Case {
        std::string dataDb, url, errorStart;
    };
    const Case cases[] = {
        {db, deadUrl, "cannot connect to postgresql://raven:****@127.0.0.1:"},
        {dir.file("missing.db"), withPassword, "cannot open "},
        {dir.file("other.db"), withPassword, dir.file("other.db") + " has no readable table su_url"},
        {dir.file("junk.db"), withPassword, dir.file("junk.db") + " has no readable table su_url"},
        // libpq's own message for these quotes the setting, password and all.
        {db, "postgresql://raven:s3cret%zz-8842@127.0.0.1:" + std::to_string(server.port()) + "/postgres",
         "unreadable connection setting"},
        {db, "postgresql://raven:s3cret@[::1:" + std::to_string(server.port()) + "/postgres",
         "unreadable connection setting"},
    };
    for (const Case &c : cases) {
        MigrateReport report;
        EXPECT_EQ(migrateLinks({c.dataDb, c.url, false}, report), MigrateOutcome::Failed) << c.dataDb;
        EXPECT_EQ(report.error.rfind(c.errorStart, 0), 0u) << report.error;
        EXPECT_EQ(report.error.find("s3cret"), std::string::npos) << report.error;
        EXPECT_EQ(report.rows, 0);
    }
    // The tool's own line on stderr says no more.
    ChildProcess tool({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", LINKWISP_MIGRATE, db,
                       "postgresql://raven:s3cret%zz@127.0.0.1:" + std::to_string(server.port()) + "/postgres"});
    ASSERT_TRUE(tool.started());
    tool.closeInput();
    tool.readUntil("\x01never printed\x01", std::chrono::seconds(60));
    EXPECT_EQ(tool.waitExit(std::chrono::seconds(60)), 1);
    EXPECT_EQ(tool.output(), "nothing copied: unreadable connection setting\n");
    // A row PostgreSQL refuses half-way (not UTF-8): the rows before it are not kept either.
    sqlite("INSERT INTO su_url (rowid, su_url, setKey) VALUES (99, CAST(X'2FFF' AS TEXT), 'k');");
    MigrateReport report;
    EXPECT_EQ(migrateLinks({db, withPassword, false}, report), MigrateOutcome::Failed);
    EXPECT_EQ(report.error.rfind("row 5 ", 0), 0u) << report.error;
    EXPECT_EQ(server.sql("SELECT count(*) FROM su_url"), "0");
}

// A file made before some column existed: the column arrives empty (NULL).
TEST_F(MigrateTest, ColumnTheFileLacksArrivesAsNull) {
    std::filesystem::remove(db);
    sqlite("CREATE TABLE su_url (su_url TEXT, setKey TEXT);"
           "INSERT INTO su_url VALUES ('/x', 'clear'), ('/y', NULL);");
    MigrateReport report;
    ASSERT_EQ(migrateLinks({db, server.url(), false}, report), MigrateOutcome::Copied) << report.error;
    EXPECT_EQ(report.rows, 2);
    EXPECT_EQ(report.clearKeys, 1);
    EXPECT_EQ(server.sql("SELECT string_agg(su_url || ':' || coalesce(\"authKey\", 'null') || ':' || "
                         "coalesce(\"setKey\", 'null') || ':' || coalesce(time_creat, 'null'), ',' ORDER BY id) "
                         "FROM su_url"),
              "/x:null:clear:null,/y:null:null:null");
}
