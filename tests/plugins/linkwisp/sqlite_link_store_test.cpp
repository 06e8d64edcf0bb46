/*
 * Tests SqliteLinkStore against real SQLite files in a temp directory, with the raw sqlite3 API
 * beside it to seed tables and read back what the store wrote. Most tests share a fixture that
 * creates the su_url table and opens the store on it before each test. The rest build their own
 * files to show how opening fails and how a table lacking columns is handled. Row ids from
 * findFirst are the handles later passed to readSetKey, updateKeys and deleteLink.
 */
#include "plugins/linkwisp/sqlite_link_store.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

using namespace raven::linkwisp;
using raven::test::TempDir;

namespace {

// The four text columns the store reads and writes; the file is prepared ahead, because openStore
// turns down a file without this table.
const char *kSchema =
    "CREATE TABLE su_url (su_url TEXT NOT NULL, authKey TEXT, setKey TEXT, time_creat TEXT);";

// ASSERT_* inside this void helper returns from the helper only, so the calling test carries on
// after a failure.
void runSql(const std::string &db, const std::string &sql) {
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
}

// Returns the first column of the first row, or an empty string when preparing fails, no row comes
// back or the value is NULL; the byte count copies the exact length rather than stopping at a zero
// byte.
std::string queryOne(const std::string &db, const std::string &sql) {
    sqlite3 *h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_stmt *st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        auto text = sqlite3_column_text(st, 0);
        if (text) out.assign(reinterpret_cast<const char *>(text), sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

// Each test gets a fresh data.db holding the schema and a store opened on it; a failed open stops
// the test in SetUp.
class LinkStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = dir.file("data.db");
        runSql(db, kSchema);
        ASSERT_TRUE(store.openStore(db));
    }
    TempDir dir;
    std::string db;
    SqliteLinkStore store;
};

}  // namespace

// Seven rows in an empty table take rowids 1 to 7, with /abc at 3 and 7: findFirst gives 3, then 7
// once 3 is deleted, and /ABC finds nothing because matching is exact on case.
TEST_F(LinkStoreTest, FirstRowWinsUntilItIsDeleted) {
    for (int i = 1; i <= 7; ++i)
        ASSERT_TRUE(store.insertLink(i == 3 || i == 7 ? "/abc" : "/other" + std::to_string(i), "a", "k" + std::to_string(i), "1700000000"));
    ASSERT_EQ(store.findFirst("/abc"), 3);
    EXPECT_EQ(store.readSetKey(3), "k3");
    EXPECT_TRUE(store.deleteLink(3));
    EXPECT_EQ(store.findFirst("/abc"), 7);
    EXPECT_FALSE(store.deleteLink(3));  // gone already
    EXPECT_EQ(store.findFirst("/ABC"), std::nullopt);
}

TEST_F(LinkStoreTest, UpdateKeysTouchesOnlyTheKeys) {
    ASSERT_TRUE(store.insertLink("/a", "code1", "set1", "1700000000"));
    auto row = store.findFirst("/a");
    ASSERT_TRUE(row);
    EXPECT_TRUE(store.updateKeys(*row, "code2", "set2"));
    EXPECT_EQ(store.readSetKey(*row), "set2");
    EXPECT_EQ(queryOne(db, "SELECT authKey || '|' || time_creat || '|' || su_url FROM su_url"), "code2|1700000000|/a");
    // A rowid with no row makes updateKeys report false and readSetKey give an empty string.
    EXPECT_FALSE(store.updateKeys(*row + 100, "x", "y"));
    EXPECT_EQ(store.readSetKey(*row + 100), "");
}

TEST_F(LinkStoreTest, QuotesAndChineseTravelAsBoundTexts) {
    const std::string quote = "/it's\"; DROP TABLE su_url;--";
    const std::string chinese = "/\xD6\xD0\xCE\xC4";  // /中文 in GBK
    ASSERT_TRUE(store.insertLink(quote, "a", "k'1", "1"));
    ASSERT_TRUE(store.insertLink(chinese, "a", "\xC3\xDC", "1"));
    EXPECT_TRUE(store.findFirst(quote));
    auto row = store.findFirst(chinese);
    ASSERT_TRUE(row);
    EXPECT_EQ(store.readSetKey(*row), "\xC3\xDC");
    // Read past the store, the path is stored as UTF-8, while readSetKey handed back the GBK
    // bytes, so text is converted on the way in and back on the way out.
    EXPECT_EQ(queryOne(db, "SELECT su_url FROM su_url WHERE rowid = " + std::to_string(*row)), "/\xE4\xB8\xAD\xE6\x96\x87");
    // Two rows, and a table still there, show the quote-laden path went in as a bound value and
    // was never run as SQL.
    EXPECT_EQ(queryOne(db, "SELECT count(*) FROM su_url"), "2");
}

TEST_F(LinkStoreTest, CreateAddsARowOnlyForAPathWithoutOne) {
    using Outcome = LinkStore::CreateOutcome;
    // createLink inserts only when no row has the exact path, so the second create for /a leaves
    // set1 in place and adds no set2.
    EXPECT_EQ(store.createLink("/a", "code", "set1", "1"), Outcome::Inserted);
    EXPECT_EQ(store.createLink("/a", "code", "set2", "2"), Outcome::AlreadyThere);
    EXPECT_EQ(store.createLink("/A", "code", "set3", "3"), Outcome::Inserted);  // paths are case-sensitive
    EXPECT_EQ(queryOne(db, "SELECT group_concat(setKey, ',') FROM su_url"), "set1,set3");
    // A row written by an older file (or by hand) counts just the same.
    runSql(db, "INSERT INTO su_url VALUES ('/old', 'x', 'y', '1');");
    EXPECT_EQ(store.createLink("/old", "code", "set4", "4"), Outcome::AlreadyThere);
    EXPECT_EQ(queryOne(db, "SELECT count(*) FROM su_url"), "3");
    // The transaction is over either way: the file is free for other writers.
    runSql(db, "INSERT INTO su_url VALUES ('/free', 'x', 'y', '1');");
}

// Connections of their own (as two settings generations or two processes
// have), no lock of the plug-in between them: the file's write lock alone
// lets exactly one create of the path through.
TEST_F(LinkStoreTest, ConcurrentCreatesOfOnePathOnSeparateConnectionsMakeOneRow) {
    // Twelve separate stores on one file, each trying to create /same at the same moment; the
    // counts expected below hold only if the check for the path and the insert happen as one
    // write.
    constexpr int kCreators = 12;
    std::vector<std::unique_ptr<SqliteLinkStore>> connections;
    for (int i = 0; i < kCreators; ++i) {
        connections.push_back(std::make_unique<SqliteLinkStore>());
        ASSERT_TRUE(connections.back()->openStore(db));
    }
    // Prefilled with Failed, so a create that fails shows up in neither count.
    std::vector<LinkStore::CreateOutcome> outcomes(kCreators, LinkStore::CreateOutcome::Failed);
    std::latch start(kCreators);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCreators; ++i)
        threads.emplace_back([&, i] {
            // Every thread waits here until all twelve have arrived, so the creates overlap
            // instead of running one after another.
            start.arrive_and_wait();
            outcomes[i] = connections[i]->createLink("/same", "code", "set" + std::to_string(i), "1");
        });
    for (auto &t : threads) t.join();
    int inserted = 0, alreadyThere = 0;
    for (auto o : outcomes) {
        inserted += o == LinkStore::CreateOutcome::Inserted;
        alreadyThere += o == LinkStore::CreateOutcome::AlreadyThere;
    }
    // Exactly one Inserted and eleven AlreadyThere; any Failed outcome breaks the sum.
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(alreadyThere, kCreators - 1);
    EXPECT_EQ(queryOne(db, "SELECT count(*) FROM su_url WHERE su_url = '/same'"), "1");
}

// openStore on a missing path leaves no file behind and the store closed, and every later call
// reports failure: nullopt, false, Failed.
TEST(LinkStore, MissingFileIsNeverCreated) {
    TempDir dir;
    SqliteLinkStore store;
    EXPECT_FALSE(store.openStore(dir.file("data.db")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("data.db")));
    EXPECT_FALSE(store.isOpen());
    EXPECT_EQ(store.findFirst("/a"), std::nullopt);
    EXPECT_FALSE(store.insertLink("/a", "b", "c", "d"));
    EXPECT_EQ(store.createLink("/a", "b", "c", "d"), LinkStore::CreateOutcome::Failed);
}

// A valid database lacking su_url and a text file that is no database both fail to open.
TEST(LinkStore, FileWithoutTheTableStaysClosed) {
    TempDir dir;
    runSql(dir.file("data.db"), "CREATE TABLE other (x TEXT);");
    SqliteLinkStore store;
    EXPECT_FALSE(store.openStore(dir.file("data.db")));
    raven::test::writeFile(dir.file("junk.db"), "this is no database at all, just some text that is long enough");
    EXPECT_FALSE(store.openStore(dir.file("junk.db")));
}

// Without setKey and time_creat, insertLink still succeeds by writing the columns that exist:
// extra takes its default 'd', and readSetKey gives an empty string.
TEST(LinkStore, MissingColumnIsSkippedOnWriteAndEmptyOnRead) {
    TempDir dir;
    std::string db = dir.file("data.db");
    runSql(db, "CREATE TABLE su_url (su_url TEXT, authKey TEXT, extra TEXT DEFAULT 'd');");
    SqliteLinkStore store;
    ASSERT_TRUE(store.openStore(db));
    EXPECT_TRUE(store.insertLink("/a", "code", "set", "1"));
    auto row = store.findFirst("/a");
    ASSERT_TRUE(row);
    EXPECT_EQ(store.readSetKey(*row), "");
    EXPECT_EQ(queryOne(db, "SELECT authKey || extra FROM su_url"), "coded");
}

// Builds the table from schema.sql in the plug-in's source directory, so a change there that the
// store can't use fails here.
TEST(LinkStore, ShippedSchemaWorks) {
    TempDir dir;
    std::string db = dir.file("data.db");
    runSql(db, raven::test::readFile(std::string(LINKWISP_SOURCE_DIR) + "/schema.sql"));
    SqliteLinkStore store;
    ASSERT_TRUE(store.openStore(db));
    EXPECT_TRUE(store.insertLink("/a", "b", "c", "1700000000"));
    EXPECT_TRUE(store.findFirst("/a"));
}
