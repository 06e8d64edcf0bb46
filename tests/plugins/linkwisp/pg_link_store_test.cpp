// What only the PostgreSQL store has to show: a missing table or a server
// that went away fails the operation and is picked up again without a
// reload; connections are few and reused; a path's lock holds across two
// instances (two hosts) and is waited for no longer than a statement may run.
#include "plugins/linkwisp/pg_link_store.h"

#include "tests/support/postgres_server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using namespace raven::linkwisp;
using raven::test::PostgresServer;
using Create = LinkStore::CreateOutcome;
using Row = LinkStore::RowOutcome;

namespace {

class PgStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (PostgresServer::binDir().empty()) GTEST_SKIP() << "PostgreSQL server programs are not installed";
        ASSERT_TRUE(server.start()) << server.log();
    }
    void applySchema() {
        ASSERT_EQ(server.sql(raven::test::readFile(std::string(LINKWISP_SOURCE_DIR) + "/schema-postgresql.sql")), "");
    }
    std::unique_ptr<PgLinkStore> newStore(std::size_t poolSize = 3, PgLimits limits = {}) {
        return std::make_unique<PgLinkStore>(server.url(), limits, poolSize);
    }
    // Connections the store holds open right now.
    std::string storeConnections() {
        return server.sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'linkwisp'");
    }

    PostgresServer server;
};

}  // namespace

TEST_F(PgStoreTest, MissingTableFailsEveryOperationUntilItIsThere) {
    auto store = newStore();
    std::string problem;
    EXPECT_FALSE(store->probe(problem));
    EXPECT_NE(problem.find("su_url"), std::string::npos) << problem;
    EXPECT_EQ(store->createLink("/a", "c", "k", "1"), Create::Failed);
    EXPECT_EQ(store->changeKeys("/a", "c", "k"), Row::Failed);
    EXPECT_EQ(store->deleteFirst("/a"), Row::Failed);
    EXPECT_EQ(store->firstSetKey("/a"), std::nullopt);

    applySchema();
    EXPECT_TRUE(store->probe(problem));
    EXPECT_EQ(store->createLink("/a", "c", "k", "1"), Create::Inserted);
    EXPECT_EQ(store->firstSetKey("/a"), "k");
}

TEST_F(PgStoreTest, ServerDownFailsThenTheSameStoreRecoversAfterRestart) {
    applySchema();
    auto store = newStore();
    ASSERT_EQ(store->createLink("/before", "c", "k1", "1"), Create::Inserted);

    ASSERT_TRUE(server.stop()) << server.log();
    EXPECT_EQ(store->createLink("/during", "c", "k2", "1"), Create::Failed);
    EXPECT_EQ(store->firstSetKey("/before"), std::nullopt);
    EXPECT_EQ(store->changeKeys("/before", "c", "x"), Row::Failed);
    EXPECT_EQ(store->deleteFirst("/before"), Row::Failed);
    std::string problem;
    EXPECT_FALSE(store->probe(problem));

    ASSERT_TRUE(server.resume()) << server.log();
    EXPECT_EQ(store->createLink("/after", "c", "k3", "1"), Create::Inserted);
    EXPECT_EQ(store->firstSetKey("/before"), "k1");
    EXPECT_EQ(server.sql("SELECT string_agg(su_url, ',' ORDER BY id) FROM su_url"), "/before,/after");
}

// Every pooled connection is cut (a failover, an operator's cleanup): the
// very next requests succeed on fresh connections.
TEST_F(PgStoreTest, TerminatedConnectionsAreReopenedByTheNextRequest) {
    applySchema();
    auto store = newStore(3);
    ASSERT_EQ(store->createLink("/x", "c", "k", "1"), Create::Inserted);
    // Sequential requests reuse one connection.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(store->firstSetKey("/x"), "k");
    EXPECT_EQ(storeConnections(), "1");
    // Concurrent ones open a few more, never more than the pool's size.
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) found += store->firstSetKey("/x") == "k";
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(found.load(), 80);
    const int open = std::stoi(storeConnections());
    EXPECT_GE(open, 1);
    EXPECT_LE(open, 3);

    EXPECT_EQ(server.sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                         "WHERE application_name = 'linkwisp'"),
              std::to_string(open));
    for (int i = 0; i < open + 1; ++i) {
        EXPECT_EQ(store->firstSetKey("/x"), "k") << i;
        EXPECT_EQ(store->createLink("/y" + std::to_string(i), "c", "k", "1"), Create::Inserted) << i;
    }
}

// Two instances on one database, as two hosts have: many creates of the
// same few paths at once, and each path still gets exactly one row and one
// "inserted". Each insert is slowed down inside the database, so a lookup
// that is not kept apart from the insert surely overlaps another create.
TEST_F(PgStoreTest, CreatesOfOnePathFromTwoInstancesMakeOneRow) {
    applySchema();
    ASSERT_EQ(server.sql("CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS "
                         "$$ BEGIN PERFORM pg_sleep(0.02); RETURN NEW; END $$; "
                         "CREATE TRIGGER slow BEFORE INSERT ON su_url FOR EACH ROW EXECUTE FUNCTION slow_insert();"),
              "");
    auto hostA = newStore(4);
    auto hostB = newStore(4);
    constexpr int kThreadsPerHost = 4;
    constexpr int kPaths = 20;
    std::vector<std::map<std::string, int>> inserted(2 * kThreadsPerHost);
    std::atomic<int> failed{0};
    std::latch start(2 * kThreadsPerHost);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * kThreadsPerHost; ++t)
        threads.emplace_back([&, t] {
            PgLinkStore &store = t % 2 ? *hostB : *hostA;
            start.arrive_and_wait();
            for (int p = 0; p < kPaths; ++p) {
                std::string path = "/p" + std::to_string(p);
                auto outcome = store.createLink(path, "c", "k" + std::to_string(t), "1");
                if (outcome == Create::Inserted) ++inserted[t][path];
                if (outcome == Create::Failed) ++failed;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    std::map<std::string, int> total;
    for (const auto &m : inserted)
        for (const auto &[path, n] : m) total[path] += n;
    for (int p = 0; p < kPaths; ++p) EXPECT_EQ(total["/p" + std::to_string(p)], 1) << p;
    EXPECT_EQ(server.sql("SELECT count(*) FROM su_url"), std::to_string(kPaths));
    EXPECT_EQ(server.sql("SELECT count(*) FROM (SELECT su_url FROM su_url GROUP BY su_url HAVING count(*) > 1) d"), "0");
}

// Another host holds the path (a stuck transaction): waiting ends at the
// statement limit with a failure, never a hang; other paths go on.
TEST_F(PgStoreTest, LockedPathFailsAtTheStatementLimit) {
    applySchema();
    PgLimits limits;
    limits.statementTimeoutMs = 300;
    auto store = newStore(2, limits);
    ASSERT_EQ(store->createLink("/held", "c", "k", "1"), Create::Inserted);

    std::unique_ptr<PGconn, decltype(&PQfinish)> other(PQconnectdb(server.url().c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(other.get()), CONNECTION_OK);
    auto run = [&](const char *sql) {
        std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(other.get(), sql), &PQclear);
        return PQresultStatus(r.get());
    };
    ASSERT_EQ(run("BEGIN"), PGRES_COMMAND_OK);
    ASSERT_EQ(run("SELECT pg_advisory_xact_lock(1819044215, hashtext('/held'))"), PGRES_TUPLES_OK);

    EXPECT_EQ(store->createLink("/held", "c", "k2", "1"), Create::Failed);
    EXPECT_EQ(store->changeKeys("/held", "c", "k2"), Row::Failed);
    EXPECT_EQ(store->deleteFirst("/held"), Row::Failed);
    EXPECT_EQ(store->firstSetKey("/held"), "k");  // a read alone does not wait
    EXPECT_EQ(store->createLink("/free", "c", "k", "1"), Create::Inserted);

    ASSERT_EQ(run("COMMIT"), PGRES_COMMAND_OK);
    EXPECT_EQ(store->changeKeys("/held", "c", "k2"), Row::Done);
    EXPECT_EQ(store->firstSetKey("/held"), "k2");
}

// A frozen server (SIGSTOP: its kernel still takes connections and
// acknowledges bytes, so no TCP limit fires) or only the store's backend:
// each operation fails at our own limit instead of waiting for the thaw, and
// the silent connection is dropped, not handed to the next caller. Without
// our limit the operations would be answered only after the thaw.
TEST_F(PgStoreTest, FrozenServerFailsAtOurLimitAndTheConnectionIsDropped) {
    using namespace std::chrono_literals;
    struct Case {
        const char *name;
        bool wholeServer;
        // Outcomes while frozen of create, read, change, delete: a frozen
        // backend alone costs only the statement it was sent.
        Create create;
        std::optional<std::string> read;
        Row change, remove;
    };
    const Case cases[] = {
        {"backend", false, Create::Failed, "k", Row::Done, Row::Done},
        {"whole server", true, Create::Failed, std::nullopt, Row::Failed, Row::Failed},
    };
    applySchema();
    PgLimits limits;
    limits.statementTimeoutMs = 300;
    limits.connectTimeoutSeconds = 2;
    for (const Case &c : cases) {
        auto store = newStore(1, limits);
        const std::string path = std::string("/") + (c.wholeServer ? "w" : "b");
        ASSERT_EQ(store->createLink(path, "c", "k", "1"), Create::Inserted) << c.name;
        const std::string frozenPid = storeConnections() == "1"
                                          ? server.sql("SELECT pid FROM pg_stat_activity WHERE application_name = 'linkwisp'")
                                          : "";
        ASSERT_FALSE(frozenPid.empty()) << c.name;
        ASSERT_TRUE(server.freeze(true, c.wholeServer ? 0 : std::stoi(frozenPid))) << server.log();

        struct Outcomes {
            Create create;
            std::optional<std::string> read;
            Row change, remove;
        };
        auto running = std::async(std::launch::async, [&] {
            Outcomes o;
            o.create = store->createLink(path + "2", "c", "k", "1");
            o.read = store->firstSetKey(path);
            o.change = store->changeKeys(path, "c", "k");
            o.remove = store->deleteFirst(path);
            return o;
        });
        // A bound, not a speed: each limit here is at most two seconds.
        const bool answered = running.wait_for(30s) == std::future_status::ready;
        ASSERT_TRUE(server.freeze(false, c.wholeServer ? 0 : std::stoi(frozenPid))) << server.log();
        EXPECT_TRUE(answered) << c.name << ": no answer while frozen";
        Outcomes o = running.get();
        EXPECT_EQ(o.create, c.create) << c.name;
        EXPECT_EQ(o.read, c.read) << c.name;
        EXPECT_EQ(o.change, c.change) << c.name;
        EXPECT_EQ(o.remove, c.remove) << c.name;

        // Dropped: the silent backend ends once it runs again, as its client is gone.
        std::string left = "1";
        for (int i = 0; i < 100 && left != "0"; ++i) {
            std::this_thread::sleep_for(100ms);
            left = server.sql("SELECT count(*) FROM pg_stat_activity WHERE pid = " + frozenPid);
        }
        EXPECT_EQ(left, "0") << c.name << ": the frozen connection is still open";
        // The same store goes on with a new connection.
        EXPECT_EQ(store->createLink(path + "3", "c", "k", "1"), Create::Inserted) << c.name;
        EXPECT_EQ(server.sql("SELECT count(*) FROM su_url WHERE su_url = '" + path + "2'"), "0") << c.name;
    }
}

// A server that takes the connection and never says a word (a hung host, a
// half-open firewall): every operation gives up at the connect limit.
TEST(PgStoreSilentServer, FailsAtTheConnectLimitInsteadOfHanging) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 16), 0);  // the kernel accepts; nobody answers
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const std::string url = "postgresql://raven@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/postgres";

    PgLimits limits;
    limits.connectTimeoutSeconds = 2;
    PgLinkStore store(url, limits, 1);
    std::string problem;
    EXPECT_FALSE(store.probe(problem));
    EXPECT_NE(problem.find("timeout"), std::string::npos) << problem;
    EXPECT_EQ(store.createLink("/a", "c", "k", "1"), Create::Failed);
    ::close(listener);
}
