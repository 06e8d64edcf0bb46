// The connection setting as lines show it: never the password.
#include "plugins/linkwisp/db_url.h"
#include "plugins/linkwisp/open_link_store.h"
#include "plugins/linkwisp/pg_connection.h"

#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

using namespace raven::linkwisp;

namespace {

struct Case {
    std::string setting, shown, password;
};

const Case kCases[] = {
    {"postgresql://lw:s3cret@db.example:6543/links", "postgresql://lw:****@db.example:6543/links", "s3cret"},
    {"postgres://lw@10.0.0.5/links", "postgresql://lw@10.0.0.5/links", ""},
    {"postgresql://lw:p%40ss%3Aw@h/links", "postgresql://lw:****@h/links", "p@ss:w"},
    {"postgresql:///links?host=/run/pg&user=lw&password=s3cret", "postgresql://lw:****@/run/pg/links", "s3cret"},
    {"host=h port=5 dbname=links user=lw password='s3 cret'", "postgresql://lw:****@h:5/links", "s3 cret"},
    {"postgresql://lw:s3cret@h/links?sslmode=bogus&oops", "(unreadable connection setting)", ""},
    {"not a url password=s3cret", "(unreadable connection setting)", ""},
};

}  // namespace

TEST(DbUrl, DescriptionNeverHoldsThePassword) {
    for (const Case &c : kCases) {
        EXPECT_EQ(describeDbUrl(c.setting), c.shown) << c.setting;
        EXPECT_EQ(dbUrlPassword(c.setting), c.password) << c.setting;
        EXPECT_EQ(describeDbUrl(c.setting).find("s3"), std::string::npos) << c.setting;
    }
}

TEST(DbUrl, ScrubbedLineHidesTheSecretKeepsOneCappedLine) {
    EXPECT_EQ(scrubbedLine("auth failed for s3cret and s3cret\nsecond line s3cret", "s3cret"),
              "auth failed for **** and ****");
    EXPECT_EQ(scrubbedLine("no secret here", ""), "no secret here");
    EXPECT_EQ(scrubbedLine(std::string(500, 'x'), "s").size(), 200u);
}

// A server that is not there: the store is still handed out, and the line
// that says so names the server without the password.
TEST(DbUrl, UnreachableServerGivesAMaskedProblemLine) {
    Settings settings;
    settings.dbUrl = "postgresql://lw:s3cret@127.0.0.1:" + std::to_string(raven::test::freePort()) + "/links";
    std::string problem;
    raven::test::TempDir dir;
    auto store = openLinkStore(settings, dir.path(), problem);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(problem.rfind("link store unreachable: postgresql://lw:****@127.0.0.1:", 0), 0u) << problem;
    EXPECT_EQ(problem.find("s3cret"), std::string::npos) << problem;
    EXPECT_EQ(store->createLink("/a", "c", "k", "1"), LinkStore::CreateOutcome::Failed);
    EXPECT_EQ(store->changeKeys("/a", "c", "k"), LinkStore::RowOutcome::Failed);

    // Without a url: data.db, and a missing one says nothing, as ever.
    problem.clear();
    auto embedded = openLinkStore(Settings{}, dir.path(), problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(embedded->createLink("/a", "c", "k", "1"), LinkStore::CreateOutcome::Failed);
    EXPECT_EQ(embedded->changeKeys("/a", "c", "k"), LinkStore::RowOutcome::Missing);
}

// A setting libpq cannot parse: its message would quote the setting, so
// every line says the same fixed text and nothing of the setting.
TEST(DbUrl, UnparsableSettingShowsAFixedTextOnly) {
    const std::string port = std::to_string(raven::test::freePort());
    const std::string cases[] = {
        "postgresql://lw:Leak%zz-8842@127.0.0.1:" + port + "/links",       // bad percent-encoding
        "postgresql://lw:Leak8842@[::1:" + port + "/links",                // unclosed [
        "postgresql://lw:Leak8842@127.0.0.1:" + port + "/links?Leak=1",    // unknown parameter
        "host=127.0.0.1 port=" + port + " password='Leak8842",             // unclosed quote
        "host=127.0.0.1 port=" + port + " Leak8842",                       // a word without "="
    };
    for (const std::string &setting : cases) {
        std::string error;
        EXPECT_EQ(PgConnection::open(setting, PgLimits{}, error), nullptr) << setting;
        EXPECT_EQ(error, "unreadable connection setting") << setting;
        EXPECT_EQ(describeDbUrl(setting), "(unreadable connection setting)") << setting;

        Settings settings;
        settings.dbUrl = setting;
        std::string problem;
        raven::test::TempDir dir;
        auto store = openLinkStore(settings, dir.path(), problem);
        ASSERT_NE(store, nullptr) << setting;
        EXPECT_EQ(problem, "link store unreachable: unreadable connection setting") << setting;
        EXPECT_EQ(store->createLink("/a", "c", "k", "1"), LinkStore::CreateOutcome::Failed) << setting;
    }
}
