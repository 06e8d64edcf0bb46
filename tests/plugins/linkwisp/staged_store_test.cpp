// The plug-in folder as stage.sh leaves it: data.db in use by default, and
// the PostgreSQL schema beside it, ready for a shared table.
#include "plugins/linkwisp/open_link_store.h"
#include "plugins/linkwisp/settings.h"

#include "tests/support/postgres_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace raven::linkwisp;
using raven::test::PostgresServer;

TEST(StagedStore, DataDbByDefaultAndTheStagedSchemaMakesASharedTable) {
    if (PostgresServer::binDir().empty()) GTEST_SKIP() << "PostgreSQL server programs are not installed";
    raven::test::TempDir dist;
    const std::string source = std::string(LINKWISP_SOURCE_DIR) + "/../..";
    const std::string command =
        "'" + source + "/plugins/linkwisp/stage.sh' '" + source + "' '" + dist.path() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string folder = dist.file("plugins/Linkwisp");

    Settings settings = readSettings(folder + "/config.ini");
    EXPECT_EQ(settings.dbUrl, "");
    std::string problem;
    auto embedded = openLinkStore(settings, folder, problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(embedded->createLink("/a", "c", "k", "1"), LinkStore::CreateOutcome::Inserted);  // into data.db

    PostgresServer server;
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_EQ(server.sql(raven::test::readFile(folder + "/schema-postgresql.sql")), "");
    settings.dbUrl = server.url();
    auto shared = openLinkStore(settings, folder, problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(shared->firstSetKey("/a"), std::nullopt);  // a table of its own
    EXPECT_EQ(shared->createLink("/a", "c", "k2", "1"), LinkStore::CreateOutcome::Inserted);
    EXPECT_EQ(embedded->firstSetKey("/a"), "k");
    EXPECT_EQ(shared->firstSetKey("/a"), "k2");
    // The schema may be applied again without harm.
    EXPECT_EQ(server.sql(raven::test::readFile(folder + "/schema-postgresql.sql")), "");
    EXPECT_EQ(server.sql("SELECT count(*) FROM su_url"), "1");
}
