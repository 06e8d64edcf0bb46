// The cluster of `make cluster` under faults, everything through HAProxy:
// a host killed during creates, PostgreSQL restarted during creates, the hosts
// restarted one after another, and the client's own address reaching the
// hosts (protection) while a PROXY header from elsewhere is refused; the
// database's passwords and the hosts' rights in it; the balancer's bounds on
// slow and silent clients and on connections per source.
#include "common/http_client.h"
#include "tests/scripts/cluster.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace raven {
namespace {

using namespace std::chrono_literals;
using test::Cluster;

// The words of an answer page without its markup, for failure messages.
std::string pageText(const std::string &page) {
    std::string text;
    bool inTag = false;
    for (char c : page.substr(std::min(page.find("<body"), page.size()))) {
        if (c == '<' || c == '>') inTag = c == '<';
        else if (!inTag && !(std::isspace(static_cast<unsigned char>(c)) && (text.empty() || text.back() == ' ')))
            text += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
    }
    return text.substr(0, 200);
}

// Clients creating links through the balancer, each from a loopback address of
// its own (so that `balance source` spreads them), one create after the other.
class CreateLoad {
public:
    struct Link {
        std::string path, setKey;
    };

    // maxAttempts: creates in all, then the clients end; 0: until stop().
    CreateLoad(const Cluster &cluster, int clients, int maxAttempts, const std::string &prefix)
        : cluster_(cluster), maxAttempts_(maxAttempts) {
        for (int c = 0; c < clients; ++c) threads_.emplace_back([this, c, prefix] { run(c, prefix); });
    }
    ~CreateLoad() { stop(); }

    void stop() {
        stop_ = true;
        for (auto &t : threads_)
            if (t.joinable()) t.join();
    }
    int successes() const { return successes_; }
    int attempts() const { return attempts_; }
    // True once successes() reached n (bounded).
    bool waitForSuccesses(int n, std::chrono::seconds timeout) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (successes_ < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return successes_ >= n;
    }
    // True once every client ended by itself, its share of maxAttempts made (bounded).
    bool waitForEnd(std::chrono::seconds timeout) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (ended_ < static_cast<int>(threads_.size()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return ended_ == static_cast<int>(threads_.size());
    }
    // After stop(): the creates answered with success, and what the others got.
    const std::vector<Link> &created() const { return created_; }
    const std::vector<std::string> &problems() const { return problems_; }

private:
    void run(int client, const std::string &prefix) {
        const std::string from = "127.0.0." + std::to_string(10 + client);
        for (int i = 0; !stop_; ++i) {
            if (maxAttempts_ > 0 && tickets_.fetch_add(1) >= maxAttempts_) break;
            ++attempts_;
            Link link{"/" + prefix + std::to_string(client) + "-" + std::to_string(i),
                      "sk" + std::to_string(client) + "x" + std::to_string(i) + "y"};
            const std::string form = "param_url=%2F" + link.path.substr(1) + "&param_password=" + link.setKey +
                                     "&param_type=creat&param_authKey=" + cluster_.code();
            auto answer = cluster_.ask(test::postRequest("/linkwisp/creat", form), from.c_str());
            std::lock_guard hold(lock_);
            if (answer && answer->status == 200 && answer->body.find(link.setKey) != std::string::npos) {
                created_.push_back(link);
                ++successes_;
            } else {
                problems_.push_back(link.path + ": " +
                                    (answer ? std::to_string(answer->status) + " " + pageText(answer->body)
                                            : std::string("no answer")));
            }
        }
        ++ended_;
    }

    const Cluster &cluster_;
    const int maxAttempts_;
    std::atomic<bool> stop_{false};
    std::atomic<int> tickets_{0}, attempts_{0}, successes_{0}, ended_{0};
    std::mutex lock_;  // guards created_ and problems_
    std::vector<Link> created_;
    std::vector<std::string> problems_;
    std::vector<std::thread> threads_;
};

// Every link answered as created is a row of the shared table.
void expectAllStored(const Cluster &cluster, const std::vector<CreateLoad::Link> &created) {
    const std::set<std::string> rows = cluster.linkPaths();
    int missing = 0;
    for (const auto &link : created)
        if (!rows.count(link.path) && ++missing <= 10) ADD_FAILURE() << "answered create " << link.path << " has no row";
    EXPECT_EQ(missing, 0) << "rows: " << rows.size() << (rows.size() == 1 ? " " + *rows.begin() : "");
}

std::string joined(const std::vector<std::string> &lines, std::size_t most = 10) {
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < most; ++i) out += lines[i] + "\n";
    return out;
}

TEST(Cluster, HostKilledDuringCreatesLosesNoAnsweredCreateAndComesBack) {
    Cluster cluster("protectOneMax=0");
    ASSERT_TRUE(cluster.ready()) << cluster.output();

    CreateLoad load(cluster, 4, 200, "k");
    ASSERT_TRUE(load.waitForSuccesses(50, 180s)) << cluster.output();
    // The host that has taken the most so far, so that the kill lands in its work.
    auto before = cluster.servers();
    auto busiest = std::max_element(before.begin(), before.end(),
                                    [](auto &a, auto &b) { return a.second.sessions < b.second.sessions; });
    ASSERT_NE(busiest, before.end());
    const int victim = std::stoi(busiest->first.substr(5));
    const std::vector<pid_t> killed = cluster.hostPids(victim);
    ASSERT_EQ(killed.size(), 1u);
    ::kill(killed[0], SIGKILL);

    // Out of rotation, then back in with a new process the watchdog started.
    EXPECT_TRUE(cluster.waitForStatus(victim, "DOWN", 30s)) << cluster.output();
    EXPECT_TRUE(cluster.waitForStatus(victim, "UP", 120s)) << cluster.output();
    const std::vector<pid_t> again = cluster.hostPids(victim);
    EXPECT_EQ(again.size(), 1u);
    EXPECT_TRUE(again.empty() || again[0] != killed[0]);
    EXPECT_TRUE(load.waitForEnd(300s));
    load.stop();
    EXPECT_EQ(load.attempts(), 200);
    // Only creates the host had taken when it died may go unanswered: the one
    // in work, and one that reached its listener while the killed process was
    // still being torn down; at most two per client. The others went to the
    // live hosts.
    EXPECT_LE(load.problems().size(), 8u) << joined(load.problems());
    std::printf("%d of 200 creates answered as created; host %d killed; others:\n%s", load.successes(), victim,
                joined(load.problems()).c_str());
    expectAllStored(cluster, load.created());

    // Each created link takes its content through the balancer, from clients
    // that hash onto different hosts.
    const auto beforeSets = cluster.servers();
    std::atomic<int> setFailures{0};
    std::vector<std::thread> setters;
    constexpr int kSetters = 8;
    for (int s = 0; s < kSetters; ++s)
        setters.emplace_back([&, s] {
            const std::string from = "127.0.0." + std::to_string(40 + s);
            for (std::size_t k = static_cast<std::size_t>(s); k < load.created().size(); k += kSetters) {
                const auto &link = load.created()[k];
                const std::string form = "param_url=%2F" + link.path.substr(1) + "&param_key=" + link.setKey +
                                         "&param_content=content-of-" + link.path.substr(1);
                auto answer = cluster.ask(test::postRequest("/linkwisp/set", form), from.c_str());
                if (!answer || answer->body.find("提交成功") == std::string::npos) {
                    if (++setFailures <= 5)
                        ADD_FAILURE() << "set of " << link.path << " from " << from << ": "
                                      << (answer ? answer->body.substr(0, 300) : "no answer");
                }
            }
        });
    for (auto &t : setters) t.join();
    EXPECT_EQ(setFailures.load(), 0);
    int hostsTakingSets = 0;
    for (const auto &[name, state] : cluster.servers()) hostsTakingSets += state.sessions > beforeSets.at(name).sessions;
    EXPECT_GE(hostsTakingSets, 2);
    // The last content is what the shared store serves.
    const auto &last = load.created().back();
    test::Socket store = test::connectLoopback(
        static_cast<std::uint16_t>(std::stoi(cluster.get("STORE").substr(cluster.get("STORE").rfind(':') + 1))));
    std::string buffer;
    ASSERT_TRUE(store.valid() && test::sendAll(store.fd(), test::getRequest("/p" + last.path)));
    auto page = test::readAnswer(store.fd(), buffer);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "content-of-" + last.path.substr(1));
}

TEST(Cluster, DatabaseRestartLosesNoAnsweredCreateAndNeedsNoHostRestart) {
    Cluster cluster("protectOneMax=0");
    ASSERT_TRUE(cluster.ready()) << cluster.output();
    std::vector<std::vector<pid_t>> hosts;
    for (int i = 1; i <= 3; ++i) hosts.push_back(cluster.hostPids(i));

    CreateLoad load(cluster, 4, 0, "d");
    ASSERT_TRUE(load.waitForSuccesses(20, 180s)) << cluster.output();
    ASSERT_TRUE(cluster.restartDatabase());
    const int atRestart = load.successes();
    // Creates succeed again on the same host processes.
    EXPECT_TRUE(load.waitForSuccesses(atRestart + 40, 120s)) << cluster.output();
    load.stop();
    std::printf("%d creates answered as created, %d at the restart; others:\n%s", load.successes(), atRestart,
                joined(load.problems()).c_str());
    expectAllStored(cluster, load.created());
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(cluster.hostPids(i), hosts[static_cast<std::size_t>(i - 1)]) << "host " << i;
}

TEST(Cluster, RollingRestartLosesNoRequestAndAnswersNoneWithAnError) {
    Cluster cluster("protectOneMax=0\ndrain_seconds=5");
    ASSERT_TRUE(cluster.ready()) << cluster.output();

    CreateLoad load(cluster, 4, 0, "r");
    ASSERT_TRUE(load.waitForSuccesses(20, 180s)) << cluster.output();
    for (int i = 1; i <= 3; ++i) {
        const std::vector<pid_t> old = cluster.hostPids(i);
        ASSERT_EQ(old.size(), 1u) << "host " << i;
        ::kill(old[0], SIGTERM);
        // It leaves the rotation, its watchdog starts it again, it comes back.
        EXPECT_TRUE(cluster.waitForStatus(i, "DOWN", 60s)) << "host " << i << "\n" << cluster.output();
        EXPECT_TRUE(cluster.waitForStatus(i, "UP", 120s)) << "host " << i << "\n" << cluster.output();
        const std::vector<pid_t> now = cluster.hostPids(i);
        EXPECT_TRUE(now.size() == 1u && now[0] != old[0]) << "host " << i;
        EXPECT_TRUE(load.waitForSuccesses(load.successes() + 10, 60s)) << "host " << i;
    }
    load.stop();
    std::printf("%d creates during the rolling restart\n", load.successes());
    EXPECT_EQ(load.problems().size(), 0u) << joined(load.problems());
    EXPECT_EQ(load.successes(), load.attempts());
    expectAllStored(cluster, load.created());
}

// A PROXY protocol header in front of a heartbeat, sent straight to a host.
std::string proxyV1() { return "PROXY TCP4 203.0.113.7 127.0.0.1 40000 80\r\n"; }
std::string proxyV2() {
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += std::string("\x21\x11\x00\x0C", 4);                     // v2 PROXY, TCP over IPv4, 12 bytes follow
    h += std::string("\xCB\x00\x71\x07\x7F\x00\x00\x01", 8);     // 203.0.113.7 -> 127.0.0.1
    h += std::string("\x9C\x40\x00\x50", 4);                     // 40000 -> 80
    return h;
}

TEST(Cluster, ClientsOwnAddressAndTlsReachTheHostAndOnlyTheBalancerMayClaimAnAddress) {
    Cluster cluster("protectOneMax=3\nprotectDataTotal=60");
    ASSERT_TRUE(cluster.ready()) << cluster.output();
    // Every client on host 1, so that one host's protection sees them all.
    for (int i : {2, 3}) {
        cluster.adminCommand("disable server hosts/host-" + std::to_string(i));
        ASSERT_TRUE(cluster.waitForStatus(i, "MAINT", 10s));
    }
    // A set of a path that does not exist: Linkwisp answers it (200, an error
    // text) without touching the store. HAProxy's own answers are 5xx.
    const std::string ask = test::postRequest("/linkwisp/set", "param_url=%2Fnone&param_key=x&param_content=y");
    auto hostAnswers = [&](const char *from) {
        auto answer = cluster.ask(ask, from);
        return answer && answer->status == 200;
    };
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(hostAnswers("127.0.0.31")) << "ask " << k << "\n" << cluster.output();
    // The fourth within the window is ignored: the host never answers it.
    EXPECT_FALSE(hostAnswers("127.0.0.31"));
    // Another client through the same balancer is counted on its own.
    EXPECT_TRUE(hostAnswers("127.0.0.32"));
    // And it is that address the host's lines name (written a moment later).
    const std::string console = cluster.hostDir(1) + "/log/ravenhost-console.txt";
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (test::readFile(console).find("ip(127.0.0.32)") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(test::readFile(console).find("ip(127.0.0.32)"), std::string::npos) << test::readFile(console);

    // HTTPS through the balancer is the host's own TLS: its development
    // certificates verify, and the server name picks the second one.
    const std::string tlsPort = cluster.get("FRONT_TLS_PORT");
    const struct {
        std::string url, ca;
    } tls[] = {
        {"https://127.0.0.1:" + tlsPort + "/api/this/heart", cluster.hostDir(1) + "/ssl-cert/ca.crt"},
        {"https://localhost:" + tlsPort + "/api/this/heart", cluster.hostDir(1) + "/ssl-cert/ca2.crt"},
    };
    for (const auto &t : tls) {
        HttpFetchArgs args;
        args.caFile = t.ca;
        args.timeouts = {10000ms, 10000ms, 20000ms};
        EXPECT_EQ(httpFetchBytes(t.url, args), std::string("1\0", 2)) << t.url << " trusting " << t.ca;
    }

    // Straight to a host: the balancer's address may carry a header, any other may not.
    struct Case {
        const char *name;
        std::string from, header;
        bool served;
    };
    const std::string balancer = cluster.get("PROXY_SOURCE");
    const Case cases[] = {
        {"v1 from the balancer", balancer, proxyV1(), true},
        {"v2 from the balancer", balancer, proxyV2(), true},
        {"v1 from an unlisted address", "127.0.0.1", proxyV1(), false},
        {"v2 from an unlisted address", "127.0.0.33", proxyV2(), false},
    };
    for (const Case &c : cases) {
        test::Socket s = test::connectLoopback(cluster.hostPort(1), 0, c.from.c_str());
        ASSERT_TRUE(s.valid()) << c.name;
        std::string buffer;
        ASSERT_TRUE(test::sendAll(s.fd(), c.header + test::getRequest("/api/this/heart"))) << c.name;
        auto answer = test::readAnswer(s.fd(), buffer, 10s);
        if (c.served) {
            EXPECT_TRUE(answer && answer->status == 200 && answer->body == std::string("1\0", 2)) << c.name;
        } else {
            EXPECT_TRUE(!answer || answer->status == 400) << c.name << ": " << answer->status;
            EXPECT_FALSE(answer && answer->status == 200) << c.name;
        }
    }
}


// One field of a libpq connection setting ("user", "password", ...).
std::string conninfoField(const std::string &url, const char *name) {
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(url.c_str(), &error);
    PQfreemem(error);
    std::string value;
    for (PQconninfoOption *o = options; o && o->keyword; ++o)
        if (std::string_view(o->keyword) == name && o->val) value = o->val;
    PQconninfoFree(options);
    return value;
}

// The outcome of one statement on a fresh connection: "ok", or the failure.
std::string runStatement(const std::string &conninfo, const std::string &sql) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) return "no connection: " + std::string(PQerrorMessage(conn.get()));
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), sql.c_str()), &PQclear);
    const ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return PQresultErrorMessage(r.get());
    return status == PGRES_TUPLES_OK && PQntuples(r.get()) == 1 ? std::string("ok ") + PQgetvalue(r.get(), 0, 0)
                                                                 : "ok";
}

TEST(Cluster, DatabaseTakesPasswordsOnlyAndTheHostsRoleOwnsItsTableAndNothingMore) {
    Cluster cluster("protectOneMax=0");
    ASSERT_TRUE(cluster.ready()) << cluster.output();
    const std::string url = cluster.get("PG_URL");

    // The file with the codes and the database's password is its owner's alone.
    struct stat env {};
    ASSERT_EQ(::stat((cluster.get("HOST_1_DIR") + "/../cluster.env").c_str(), &env), 0);
    EXPECT_EQ(env.st_mode & 0777, 0600u);

    // No rule of the server lets a client in on its word.
    std::istringstream hba(test::readFile(cluster.get("PG_DATA") + "/pg_hba.conf"));
    int rules = 0;
    for (std::string line; std::getline(hba, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty() || w[0][0] == '#') continue;
        ++rules;
        const std::string method = w[0] == "local" ? (w.size() > 3 ? w[3] : "") : (w.size() > 4 ? w[4] : "");
        EXPECT_EQ(method, "scram-sha-256") << line;
    }
    EXPECT_GT(rules, 0);

    // Connections: only the right password opens one, over TCP or the socket.
    const std::string user = conninfoField(url, "user"), password = conninfoField(url, "password");
    const std::string db = conninfoField(url, "dbname"), port = cluster.get("PG_PORT");
    const std::string socketDir = std::filesystem::path(cluster.get("PG_DATA")).parent_path().string();
    ASSERT_FALSE(password.empty()) << url;
    auto conninfo = [&](const std::string &host, const std::string &role, const std::string &pw) {
        return "host=" + host + " port=" + port + " dbname=" + db + " user=" + role + " passfile=/nonexistent/pgpass" +
               (pw.empty() ? std::string() : " password=" + pw);
    };
    const struct {
        const char *name;
        std::string conninfo;
        bool opens;
    } logins[] = {
        {"the hosts' role with its password", conninfo("127.0.0.1", user, password), true},
        {"the hosts' role without a password", conninfo("127.0.0.1", user, ""), false},
        {"the hosts' role with another password", conninfo("127.0.0.1", user, password + "x"), false},
        {"the superuser over TCP without a password", conninfo("127.0.0.1", "raven", ""), false},
        {"the superuser on the socket without a password", conninfo(socketDir, "raven", ""), false},
        {"postgres on the socket without a password", conninfo(socketDir, "postgres", ""), false},
    };
    for (const auto &login : logins)
        EXPECT_EQ(runStatement(login.conninfo, "SELECT 1").rfind("ok", 0) == 0, login.opens)
            << login.name << ": " << runStatement(login.conninfo, "SELECT 1");

    // What the hosts' role may do: its own table, and nothing else.
    const struct {
        const char *sql;
        bool allowed;
    } rights[] = {
        {"SELECT count(*) >= 0 FROM su_url", true},
        {"INSERT INTO su_url (su_url) VALUES ('/role-check')", true},
        {"DELETE FROM su_url WHERE su_url = '/role-check'", true},
        {"SELECT rolsuper OR rolcreaterole OR rolcreatedb OR rolbypassrls OR rolreplication "
         "FROM pg_roles WHERE rolname = current_user",
         true},
        {"CREATE ROLE intruder LOGIN SUPERUSER", false},
        {"CREATE ROLE intruder LOGIN", false},
        {"COPY (SELECT 1) TO PROGRAM 'true'", false},
        {"CREATE TABLE other_table (x int)", false},
        {"CREATE DATABASE other_database", false},
        {"SELECT pg_read_file('PG_VERSION')", false},
    };
    for (const auto &right : rights) {
        const std::string outcome = runStatement(url, right.sql);
        EXPECT_EQ(outcome.rfind("ok", 0) == 0, right.allowed) << right.sql << ": " << outcome;
    }
    EXPECT_EQ(runStatement(url, rights[3].sql), "ok f") << "the hosts' role holds a role attribute";

    // And the hosts work with it: a link made through the balancer is in the table.
    CreateLoad load(cluster, 1, 0, "p");
    ASSERT_TRUE(load.waitForSuccesses(3, 120s)) << cluster.output();
    load.stop();
    expectAllStored(cluster, load.created());
}

// HAProxy's count of sessions it has opened toward the TLS hosts.
long tlsBackendSessions(const Cluster &cluster) {
    std::istringstream csv(cluster.adminCommand("show stat"));
    for (std::string line; std::getline(csv, line);)
        if (line.rfind("hosts_tls,BACKEND,", 0) == 0) {
            std::vector<std::string> f;
            std::stringstream fields(line);
            for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
            return f.size() > 7 ? std::atol(f[7].c_str()) : -1;
        }
    return -1;
}

TEST(Cluster, BalancerClosesSlowHeadsAndSilentTlsClientsAndBoundsConnectionsPerSource) {
    constexpr int kPerSource = 20;
    Cluster cluster("protectOneMax=0\nmax_connections_per_ip=" + std::to_string(kPerSource));
    ASSERT_TRUE(cluster.ready()) << cluster.output();

    // A head trickled one byte every 2 s, and a TLS client that sends nothing:
    // the balancer ends both well before its 60 s idle bound.
    const std::string head = "GET /api/this/heart HTTP/1.1\r\nHost: cluster\r\nX-Slow: " + std::string(40, 'a');
    const long tlsBefore = tlsBackendSessions(cluster);
    const struct {
        const char *name;
        std::uint16_t port;
        const char *from;
        std::string trickle;
    } slow[] = {
        {"a trickled HTTP head", cluster.frontPort(), "127.0.0.41", head},
        {"a silent TLS client", static_cast<std::uint16_t>(std::atoi(cluster.get("FRONT_TLS_PORT").c_str())),
         "127.0.0.42", ""},
    };
    for (const auto &c : slow) {
        test::Socket s = test::connectLoopback(c.port, 0, c.from);
        ASSERT_TRUE(s.valid()) << c.name;
        const auto start = std::chrono::steady_clock::now();
        std::string got;
        bool closed = false;
        for (std::size_t sent = 0; !closed && std::chrono::steady_clock::now() - start < 30s; ++sent) {
            if (sent < c.trickle.size() && !test::sendAll(s.fd(), c.trickle.substr(sent, 1))) break;
            closed = test::readSome(s.fd(), got, std::chrono::steady_clock::now() + 2s) == test::ReadStep::Closed;
        }
        const auto held = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        std::printf("%s: %s after %lld s\n", c.name, closed ? "closed" : "open", static_cast<long long>(held.count()));
        EXPECT_TRUE(closed) << c.name << " still open after " << held.count() << " s";
        EXPECT_LT(held, 20s) << c.name;
    }
    // The silent client never cost a host a connection.
    EXPECT_EQ(tlsBackendSessions(cluster), tlsBefore);

    // As many open connections from one address as a host allows it, no more.
    std::vector<test::Socket> held;
    for (int k = 0; k < kPerSource; ++k) {
        held.push_back(test::connectLoopback(cluster.frontPort(), 0, "127.0.0.43"));
        ASSERT_TRUE(held.back().valid()) << k;
    }
    std::this_thread::sleep_for(500ms);
    for (std::size_t k = 0; k < held.size(); ++k) {
        std::string none;
        EXPECT_EQ(test::readSome(held[k].fd(), none, std::chrono::steady_clock::now() + 10ms),
                  test::ReadStep::TimedOut)
            << "connection " << k << " within the limit was closed";
    }
    test::Socket extra = test::connectLoopback(cluster.frontPort(), 0, "127.0.0.43");
    std::string buffer;
    const bool sent = extra.valid() && test::sendAll(extra.fd(), test::getRequest("/api/this/heart"));
    const auto answer = sent ? test::readAnswer(extra.fd(), buffer, 5s) : std::nullopt;
    EXPECT_FALSE(answer) << "one connection past the limit was served: " << answer->status;
    EXPECT_TRUE(!sent || test::readUntilClosed(extra.fd(), 5s)) << "one connection past the limit stays open";
    // Another address is counted on its own.
    const auto other = cluster.ask(test::getRequest("/api/this/heart"), "127.0.0.44", 10s);
    EXPECT_TRUE(other && other->status == 200) << cluster.output();
}

}  // namespace
}  // namespace raven
