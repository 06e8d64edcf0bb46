// The built ravenhost reloading its certificates while it runs: under a crowd
// of clients handshaking in a loop (SIGUSR1), and with sets that do not load
// ("server cert reload"). New handshakes get the new set, chosen by server
// name as before; a set that does not load leaves the one in service, and a
// red line names the file; the expiry gauge follows the set in service.
#include "tests/support/child_process.h"
#include "tests/support/dev_certs.h"
#include "tests/support/free_port.h"
#include "tests/support/host_process.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace raven {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kColon = "\xEF\xBC\x9A";  // the full-width colon, UTF-8 on the plain console

struct SslCtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL *s) const { SSL_free(s); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};

// A new self-signed certificate and its encrypted key (EC P-256: quick to
// make and to handshake with).
bool makeCertificate(const std::string &cer, const std::string &key, const std::string &cn, const std::string &password,
                     int days) {
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -passout pass:" +
                          password + " -subj /CN=" + cn + " -days " + std::to_string(days) + " -keyout " + key +
                          " -out " + cer + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A private key of another pair, encrypted with `password`; rsa: of the
// certificates' own type, else an EC key.
bool makeKey(const std::string &key, const std::string &password, bool rsa) {
    std::string algorithm = rsa ? "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"
                                : "-algorithm EC -pkeyopt ec_paramgen_curve:prime256v1";
    std::string command = "openssl genpkey " + algorithm + " -aes256 -pass pass:" + password + " -out " + key +
                          " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The notAfter of a PEM certificate file, Unix time; 0 when unreadable.
std::int64_t certificateEnd(const std::string &file) {
    std::FILE *f = std::fopen(file.c_str(), "r");
    if (!f) return 0;
    std::unique_ptr<X509, X509Free> cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    std::tm tm{};
    if (!cert || ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return 0;
    return static_cast<std::int64_t>(timegm(&tm));
}

// One handshake with the host: the common name of the certificate it
// served, or "" with `error` set. serverName empty: no SNI.
std::string handshakeName(SSL_CTX *context, std::uint16_t port, const std::string &serverName, std::string &error) {
    test::Socket socket = test::connectLoopback(port);
    if (socket.fd() < 0) {
        error = "connect failed";
        return {};
    }
    timeval limit{30, 0};  // a host that stops answering fails the handshake, never hangs the test
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context));
    SSL_set_fd(ssl.get(), socket.fd());
    if (!serverName.empty()) SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
    if (SSL_connect(ssl.get()) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        error = std::string("handshake failed: ") + text;
        ERR_clear_error();
        return {};
    }
    std::unique_ptr<X509, X509Free> peer(SSL_get1_peer_certificate(ssl.get()));
    char cn[256] = {};
    if (!peer || X509_NAME_get_text_by_NID(X509_get_subject_name(peer.get()), NID_commonName, cn, sizeof cn) < 0) {
        error = "no peer certificate";
        return {};
    }
    SSL_shutdown(ssl.get());
    return cn;
}

std::unique_ptr<SSL_CTX, SslCtxFree> clientContext() {
    std::unique_ptr<SSL_CTX, SslCtxFree> context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    return context;
}

// The gauge's value for one certificate from a scrape; -1 when absent.
double expiryGauge(std::uint16_t metricsPort, const std::string &server) {
    test::Socket socket = test::connectLoopback(metricsPort);
    std::string buffer;
    if (socket.fd() < 0 || !test::sendAll(socket.fd(), test::getRequest("/metrics"))) return -1;
    std::optional<test::Answer> answer = test::readAnswer(socket.fd(), buffer);
    if (!answer) return -1;
    std::string key = "ravenhost_certificate_expiry_timestamp_seconds{server=\"" + server + "\"} ";
    std::size_t at = answer->body.find(key);
    return at == std::string::npos ? -1 : std::strtod(answer->body.c_str() + at + key.size(), nullptr);
}

// A run directory with the development certificates and free ports.
struct RunDir {
    test::TempDir dir;
    std::uint16_t httpPort = test::freePort();
    std::uint16_t httpsPort = test::freePort();
    std::uint16_t metricsPort = test::freePort();

    bool prepare(const std::string &extraSys = "") {
        fs::create_directories(dir.file("log"));
        fs::create_directories(dir.file("plugins"));
        writeSettings(extraSys);
        return test::provideDevCertificates(dir.path());
    }
    void writeSettings(const std::string &extraSys) const {
        test::writeFile(dir.file("config.ini"), "[sys]\r\nport_http=" + std::to_string(httpPort) +
                                                    "\r\nport_https=" + std::to_string(httpsPort) +
                                                    "\r\nmetrics_port=" + std::to_string(metricsPort) +
                                                    "\r\nbind_ip=127.0.0.1\r\npublicIp_url=\r\n" + extraSys);
    }
    std::string cert(const std::string &name) const { return dir.file("ssl-cert/" + name); }
    std::vector<std::string> argv() const { return {RAVENHOST_PATH, "--run-dir", dir.path(), "--console", "plain"}; }
};

// The newest line of `output` that holds `text`.
std::string lastLineWith(const std::string &output, const std::string &text) {
    std::size_t at = output.rfind(text);
    if (at == std::string::npos) return {};
    std::size_t start = output.rfind('\n', at);
    std::size_t end = output.find('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(CertReload, UnderHandshakeLoadNewHandshakesGetTheNewSetAndABrokenSetChangesNothing) {
    RunDir run;
    ASSERT_TRUE(run.prepare());
    // The renewed pair of each context, made aside and moved in by rename.
    fs::create_directories(run.dir.file("renewed"));
    ASSERT_TRUE(makeCertificate(run.dir.file("renewed/server.cer"), run.dir.file("renewed/server.key"),
                                "renewed-default", "860271", 400));
    ASSERT_TRUE(makeCertificate(run.dir.file("renewed/server2.cer"), run.dir.file("renewed/server2.key"),
                                "renewed-server2", "vqzk", 500));

    test::LoggedProcess host(run.argv(), run.dir.file("log/console-out.txt"));
    ASSERT_TRUE(host.waitForOutput("heart pack url")) << host.output();
    ASSERT_NE(host.output().find("[server/https] start success"), std::string::npos) << host.output();

    auto context = clientContext();
    // A connection made before the reload, used after it.
    std::string error;
    ASSERT_EQ(handshakeName(context.get(), run.httpsPort, "", error), "ravenhost-default") << error;

    // Phases: 0 before the reload, 1 once the new set is in service, 2 once
    // a broken set was refused. A handshake begun in phase >= 1 must show
    // the renewed certificate.
    std::atomic<int> phase{0};
    std::atomic<bool> stop{false};
    std::atomic<long> handshakes{0};
    std::atomic<long> renewedSeen[3] = {};
    std::mutex faultsMutex;
    std::vector<std::string> faults;  // guarded by faultsMutex
    constexpr int kClients = 200;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, named = i % 2 == 1] {
            const std::string before = named ? "ravenhost-server2" : "ravenhost-default";
            const std::string after = named ? "renewed-server2" : "renewed-default";
            while (!stop.load()) {
                int begun = phase.load();
                std::string why;
                std::string cn = handshakeName(context.get(), run.httpsPort, named ? "localhost" : "", why);
                std::string wrong;
                if (cn.empty())
                    wrong = why;
                else if (begun >= 1 && cn != after)
                    wrong = "phase " + std::to_string(begun) + " served " + cn;
                else if (cn != before && cn != after)
                    wrong = "served " + cn;
                if (!wrong.empty()) {
                    std::lock_guard lock(faultsMutex);
                    faults.push_back(wrong);
                }
                if (cn == after) renewedSeen[begun].fetch_add(1);
                handshakes.fetch_add(1);
            }
        });
    }
    auto waitForHandshakes = [&](long more) {
        long target = handshakes.load() + more;
        for (int i = 0; i < 1200 && handshakes.load() < target; ++i) std::this_thread::sleep_for(100ms);
        return handshakes.load() >= target;
    };
    bool ran = waitForHandshakes(kClients);

    for (const char *name : {"server.cer", "server.key", "server2.cer", "server2.key"})
        fs::rename(run.dir.file(std::string("renewed/") + name), run.cert(name));
    host.signal(SIGUSR1);
    bool reloaded = host.waitForOutput("cert reload success.");
    phase.store(1);
    ran = ran && waitForHandshakes(2 * kClients);

    test::writeFile(run.cert("server2.key"), "not a key\n");
    host.signal(SIGUSR1);
    bool refused = host.waitForOutput("cert reload fail");
    phase.store(2);
    ran = ran && waitForHandshakes(2 * kClients);
    stop.store(true);
    for (std::thread &t : clients) t.join();

    ASSERT_TRUE(reloaded) << host.output();
    ASSERT_TRUE(refused) << host.output();
    EXPECT_TRUE(ran) << "the clients stalled: " << handshakes.load() << " handshakes";
    std::lock_guard lock(faultsMutex);
    EXPECT_TRUE(faults.empty()) << faults.size() << " handshakes went wrong, the first: " << faults.front();
    EXPECT_GT(renewedSeen[1].load(), 0);
    EXPECT_GT(renewedSeen[2].load(), 0);
    std::string line = lastLineWith(host.output(), "cert reload fail");
    EXPECT_NE(line.find("[server/https] cert reload fail" + kColon + run.cert("server2.key") + "("), std::string::npos)
        << line;
    // The gauge follows the renewed set and stays with it after the refusal.
    EXPECT_EQ(expiryGauge(run.metricsPort, "https"), static_cast<double>(certificateEnd(run.cert("server.cer"))));
    EXPECT_EQ(expiryGauge(run.metricsPort, "https-sni"), static_cast<double>(certificateEnd(run.cert("server2.cer"))));

    host.signal(SIGTERM);
    EXPECT_EQ(host.waitExit(), 0) << host.output();
    for (const char *report : {"Sanitizer", "runtime error"})
        EXPECT_EQ(host.output().find(report), std::string::npos) << host.output();
}

// A set that does not load: what breaks it, and the file the red line names.
struct BrokenSet {
    const char *name;
    std::function<bool(const RunDir &)> breakIt;
    const char *file;  // under ssl-cert/
};

TEST(CertReload, ABrokenSetIsRefusedNamingItsFileAndTheSetInServiceStays) {
    RunDir run;
    ASSERT_TRUE(run.prepare());
    const std::string kWrongPassword = "wrong-secret-77";
    const std::vector<BrokenSet> cases = {
        {"missing certificate", [](const RunDir &r) { return fs::remove(r.cert("server2.cer")); }, "server2.cer"},
        {"missing key", [](const RunDir &r) { return fs::remove(r.cert("server.key")); }, "server.key"},
        {"wrong password",
         [&](const RunDir &r) {
             r.writeSettings("ssl_key_password=" + kWrongPassword + "\r\n");
             return true;
         },
         "server.key"},
        {"key of another RSA pair", [](const RunDir &r) { return makeKey(r.cert("server.key"), "860271", true); },
         "server.key"},
        {"key of another type", [](const RunDir &r) { return makeKey(r.cert("server2.key"), "vqzk", false); },
         "server2.key"},
    };
    // What each case breaks is put back from here.
    fs::create_directories(run.dir.file("kept"));
    for (const char *name : {"server.cer", "server.key", "server2.cer", "server2.key"})
        fs::copy_file(run.cert(name), run.dir.file(std::string("kept/") + name));

    test::ChildProcess host(run.argv());
    ASSERT_TRUE(host.readUntil("heart pack url")) << host.output();
    const double defaultEnd = static_cast<double>(certificateEnd(run.cert("server.cer")));
    const double secondEnd = static_cast<double>(certificateEnd(run.cert("server2.cer")));
    ASSERT_GT(defaultEnd, 0);
    EXPECT_EQ(expiryGauge(run.metricsPort, "https"), defaultEnd);
    EXPECT_EQ(expiryGauge(run.metricsPort, "https-sni"), secondEnd);
    auto context = clientContext();

    for (const BrokenSet &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.breakIt(run));
        host.write("server cert reload\n");
        ASSERT_TRUE(host.readUntil("cert reload fail")) << host.output();
        ASSERT_TRUE(host.readUntil(").")) << host.output();
        std::string line = lastLineWith(host.output(), "cert reload fail");
        EXPECT_NE(line.find("[server/https] cert reload fail" + kColon + run.cert(c.file) + "("), std::string::npos)
            << line;
        std::string error;
        EXPECT_EQ(handshakeName(context.get(), run.httpsPort, "", error), "ravenhost-default") << error;
        EXPECT_EQ(handshakeName(context.get(), run.httpsPort, "localhost", error), "ravenhost-server2") << error;
        EXPECT_EQ(expiryGauge(run.metricsPort, "https"), defaultEnd);
        EXPECT_EQ(expiryGauge(run.metricsPort, "https-sni"), secondEnd);
        // Put back.
        run.writeSettings("");
        for (const char *name : {"server.cer", "server.key", "server2.cer", "server2.key"})
            fs::copy_file(run.dir.file(std::string("kept/") + name), run.cert(name), fs::copy_options::overwrite_existing);
    }
    EXPECT_EQ(host.output().find(kWrongPassword), std::string::npos) << "a password reached the console";
    host.write("server cert reload\n");
    EXPECT_TRUE(host.readUntil("[server/https] cert reload success.")) << host.output();
    host.write("server cert reload now\n");  // a fourth word: not the command
    host.write("sys order\n");
    ASSERT_TRUE(host.readUntil("order list")) << host.output();
    std::string output = host.output();
    EXPECT_EQ(output.find("cert reload", output.find("server cert reload now") + 25), std::string::npos)
        << "a wrong word count reloaded";
    host.closeInput();
    ::kill(host.pid(), SIGTERM);
    EXPECT_EQ(host.waitExit(), 0) << host.output();
}

}  // namespace
}  // namespace raven
