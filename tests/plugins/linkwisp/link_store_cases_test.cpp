// The same steps through the LinkStore operations of both stores, data.db
// and PostgreSQL, with the same outcomes expected of each.
#include "plugins/linkwisp/pg_link_store.h"
#include "plugins/linkwisp/sqlite_link_store.h"

#include "tests/support/postgres_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

using namespace raven::linkwisp;
using raven::test::PostgresServer;
using raven::test::TempDir;

namespace {

// One store with a way round it for rows an older file (or a hand) wrote.
class Backend {
public:
    virtual ~Backend() = default;
    virtual LinkStore &store() = 0;
    // A row added behind the store's back with its place in the order (row
    // id), UTF-8.
    virtual void addRow(const std::string &path, const std::string &setKey, int id) = 0;
    // Every row as "path|setKey", oldest first, UTF-8.
    virtual std::vector<std::string> rows() = 0;
};

class SqliteBackend final : public Backend {
public:
    SqliteBackend() {
        sql(readFile(std::string(LINKWISP_SOURCE_DIR) + "/schema.sql"));
        EXPECT_TRUE(store_.openStore(dir_.file("data.db")));
    }
    LinkStore &store() override { return store_; }
    void addRow(const std::string &path, const std::string &setKey, int id) override {
        sql("INSERT INTO su_url (rowid, su_url, authKey, setKey, time_creat) VALUES (" + std::to_string(id) + ", '" +
            path + "', 'a', '" + setKey + "', '1');");
    }
    std::vector<std::string> rows() override {
        std::vector<std::string> out;
        sqlite3 *db = nullptr;
        sqlite3_open(dir_.file("data.db").c_str(), &db);
        sqlite3_exec(
            db, "SELECT su_url || '|' || coalesce(setKey, '') FROM su_url ORDER BY rowid",
            [](void *rows, int, char **values, char **) {
                static_cast<std::vector<std::string> *>(rows)->push_back(values[0]);
                return 0;
            },
            &out, nullptr);
        sqlite3_close(db);
        return out;
    }

private:
    static std::string readFile(const std::string &path) { return raven::test::readFile(path); }
    void sql(const std::string &text) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(dir_.file("data.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    TempDir dir_;
    SqliteLinkStore store_;
};

class PgBackend final : public Backend {
public:
    explicit PgBackend(PostgresServer &server) : server_(server) {
        EXPECT_EQ(server_.sql(raven::test::readFile(std::string(LINKWISP_SOURCE_DIR) + "/schema-postgresql.sql")), "");
        store_ = std::make_unique<PgLinkStore>(server_.url(), PgLimits{}, 2);
    }
    LinkStore &store() override { return *store_; }
    void addRow(const std::string &path, const std::string &setKey, int id) override {
        // Statistics as autovacuum would leave them: the planner reads a small
        // table in storage order, not by the index.
        EXPECT_EQ(server_.sql("INSERT INTO su_url (id, su_url, \"authKey\", \"setKey\", time_creat) VALUES (" +
                              std::to_string(id) + ", '" + path + "', 'a', '" + setKey + "', '1'); ANALYZE su_url"),
                  "");
    }
    std::vector<std::string> rows() override {
        std::string all = server_.sql(
            "SELECT coalesce(string_agg(su_url || '|' || coalesce(\"setKey\", ''), E'\\n' ORDER BY id), '') FROM su_url");
        std::vector<std::string> out;
        for (std::size_t start = 0; start < all.size();) {
            std::size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            out.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

private:
    PostgresServer &server_;
    std::unique_ptr<PgLinkStore> store_;
};

class LinkStoreCases : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "sqlite") {
            backend = std::make_unique<SqliteBackend>();
            return;
        }
        if (PostgresServer::binDir().empty()) GTEST_SKIP() << "PostgreSQL server programs are not installed";
        server = std::make_unique<PostgresServer>();
        ASSERT_TRUE(server->start()) << server->log();
        backend = std::make_unique<PgBackend>(*server);
    }
    LinkStore &store() { return backend->store(); }

    std::unique_ptr<PostgresServer> server;
    std::unique_ptr<Backend> backend;
};

std::string name(LinkStore::CreateOutcome o) {
    switch (o) {
    case LinkStore::CreateOutcome::Inserted: return "inserted";
    case LinkStore::CreateOutcome::AlreadyThere: return "already there";
    case LinkStore::CreateOutcome::Failed: return "failed";
    }
    return "?";
}
std::string name(LinkStore::RowOutcome o) {
    switch (o) {
    case LinkStore::RowOutcome::Done: return "done";
    case LinkStore::RowOutcome::Missing: return "missing";
    case LinkStore::RowOutcome::Failed: return "failed";
    }
    return "?";
}
std::string name(const std::optional<std::string> &key) { return key ? "key " + *key : "no row"; }

enum class Op { Create, Change, Delete, SetKey };
struct Step {
    Op op;
    std::string path;    // GBK, as the handlers pass it
    std::string setKey;  // for create and change
    std::string expected;
};

const std::string kQuote = "/it's\"; DROP TABLE su_url;--";
const std::string kChinese = "/\xD6\xD0\xCE\xC4";  // /中文 in GBK
// Nothing caps a path's length; letters that do not compress away.
const std::string kLong = [] {
    std::string path = "/";
    unsigned state = 12345;
    for (int i = 0; i < 20000; ++i) {
        state = state * 1103515245u + 12345u;
        path += static_cast<char>('a' + (state >> 16) % 26);
    }
    return path;
}();

const std::vector<Step> kJourney = {
    {Op::SetKey, "/a", "", "no row"},
    {Op::Change, "/a", "x", "missing"},
    {Op::Delete, "/a", "", "missing"},
    {Op::Create, "/a", "s1", "inserted"},
    {Op::Create, "/a", "s2", "already there"},
    {Op::SetKey, "/a", "", "key s1"},
    {Op::Create, "/A", "s3", "inserted"},  // paths are case-sensitive
    {Op::Change, "/a", "s4", "done"},
    {Op::SetKey, "/a", "", "key s4"},
    {Op::SetKey, "/A", "", "key s3"},
    {Op::Delete, "/a", "", "done"},
    {Op::SetKey, "/a", "", "no row"},
    {Op::Delete, "/a", "", "missing"},
    {Op::Create, "/a", "s5", "inserted"},  // a deleted path can be issued again
    {Op::Create, kQuote, "k'1", "inserted"},
    {Op::SetKey, kQuote, "", "key k'1"},
    {Op::Create, kChinese, "\xC3\xDC", "inserted"},
    {Op::SetKey, kChinese, "", "key \xC3\xDC"},
    {Op::SetKey, "/\xD6\xD0", "", "no row"},  // a prefix is not the path
    {Op::Create, kLong, "long", "inserted"},
    {Op::Create, kLong, "again", "already there"},
    {Op::Change, kLong, "longer", "done"},
    {Op::SetKey, kLong, "", "key longer"},
    {Op::Delete, kLong, "", "done"},
};

}  // namespace

TEST_P(LinkStoreCases, JourneyGivesTheSameOutcomes) {
    for (std::size_t i = 0; i < kJourney.size(); ++i) {
        const Step &s = kJourney[i];
        std::string got;
        switch (s.op) {
        case Op::Create: got = name(store().createLink(s.path, "code", s.setKey, "1700000000")); break;
        case Op::Change: got = name(store().changeKeys(s.path, "code2", s.setKey)); break;
        case Op::Delete: got = name(store().deleteFirst(s.path)); break;
        case Op::SetKey: got = name(store().firstSetKey(s.path)); break;
        }
        EXPECT_EQ(got, s.expected) << "step " << i;
    }
    // Texts are held as UTF-8, in the order they were made.
    EXPECT_EQ(backend->rows(), (std::vector<std::string>{"/A|s3", "/a|s5", kQuote + "|k'1",
                                                         "/\xE4\xB8\xAD\xE6\x96\x87|\xE5\xAF\x86"}));
}

// Older files may hold several rows of one path: the oldest answers, is the
// one changed and the one deleted; then the next oldest takes its place.
// Written out of order, so that storage order is not the row order.
TEST_P(LinkStoreCases, OldestRowOfAPathIsTheFirst) {
    backend->addRow("/dup", "third", 30);
    backend->addRow("/other", "o", 5);
    backend->addRow("/dup", "first", 10);
    backend->addRow("/dup", "second", 20);
    EXPECT_EQ(name(store().firstSetKey("/dup")), "key first");
    EXPECT_EQ(name(store().createLink("/dup", "c", "new", "1")), "already there");
    EXPECT_EQ(name(store().changeKeys("/dup", "c", "changed")), "done");
    EXPECT_EQ(name(store().firstSetKey("/dup")), "key changed");  // a changed row keeps its place
    EXPECT_EQ(backend->rows(), (std::vector<std::string>{"/other|o", "/dup|changed", "/dup|second", "/dup|third"}));
    EXPECT_EQ(name(store().deleteFirst("/dup")), "done");
    EXPECT_EQ(name(store().firstSetKey("/dup")), "key second");
    EXPECT_EQ(backend->rows(), (std::vector<std::string>{"/other|o", "/dup|second", "/dup|third"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, LinkStoreCases, ::testing::Values("sqlite", "postgresql"),
                         [](const auto &param) { return param.param; });
