// The whole service as a visitor meets it: ravenhost loading Linkwisp.so from
// its plugins folder, devstore as the cloud store and public site, the form
// posts going through the host's HTTP server.
#include "common/encoding.h"
#include "common/http_client.h"
#include "tests/support/child_process.h"
#include "tests/support/dev_certs.h"
#include "tests/support/temp_dir.h"

#include <utility>  // before any Boost.Asio header

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace raven {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;

std::string freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return std::to_string(a.local_endpoint().port());
}

// A browser's form post: GBK values, percent-encoded.
std::string encode(const std::string &gbk) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : gbk) {
        if (std::isalnum(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string postForm(const std::string &url, const std::string &body) {
    HttpFetchArgs args;
    args.method = kHttpPost;
    args.bodyBytes = body;
    return httpFetchBytes(url, args);
}

std::string allLogs(const std::string &dir) {
    std::string text;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".txt") text += test::readFile(entry.path());
    return text;
}

TEST(LinkwispThroughHost, CreateThenSetPublishesThroughDevstore) {
    test::TempDir run;
    ASSERT_TRUE(test::provideDevCertificates(run.path()));
    const std::string httpPort = freePort(), httpsPort = freePort(), storePort = freePort();
    const std::string host = "http://127.0.0.1:" + httpPort;
    const std::string store = "http://127.0.0.1:" + storePort;
    test::writeFile(run.file("config.ini"), "[sys]\r\nport_http=" + httpPort + "\r\nport_https=" + httpsPort +
                                                "\r\nbind_ip=127.0.0.1\r\npublicIp_url=\r\n[plugOn]\r\nLinkwisp=1\r\n");

    // The plug-in's folder as the build stages it, then pointed at this test's store.
    fs::create_directories(run.file("plugins"));
    fs::copy_file(LINKWISP_SO, run.file("plugins/Linkwisp.so"));
    ASSERT_EQ(std::system(("'" + std::string(LINKWISP_SOURCE_DIR) + "/stage.sh' '" + RAVEN_TEST_SOURCE_DIR + "' '" +
                           run.path() + "'").c_str()),
              0);
    ASSERT_TRUE(fs::exists(run.file("plugins/Linkwisp/data.db")));
    test::writeFile(run.file("plugins/Linkwisp/config.ini"),
                    "[sys]\r\nurl_root=/p\r\nurl_base=" + store + "\r\nurl_creat=" + store + "/form/creat\r\nurl_set=" +
                        store + "/form/set\r\nsuperPassword=op-code-1,op-code-2\r\n[upyun]\r\nbucket=site\r\n"
                        "user=op\r\npassword=store-pw\r\napi_root=" + store + "\r\npurge_root=" + store + "\r\n");

    ChildProcess devstore({DEVSTORE_PATH, "--config", run.file("plugins/Linkwisp/config.ini"), "--root",
                           run.file("store"), "--host-url", host});
    ASSERT_TRUE(devstore.readUntil("devstore listening on " + store)) << devstore.output();
    ChildProcess ravenhost({RAVENHOST_PATH, "--run-dir", run.path(), "--console", "plain"});
    ASSERT_TRUE(ravenhost.readUntil("heart pack url")) << ravenhost.output();

    // The form page posts to the host.
    EXPECT_NE(httpFetchBytes(store + "/form/creat").find("action=\"" + host + "/linkwisp/creat\""), std::string::npos);

    // A code that is only part of an authorisation code fails; a whole one creates.
    const std::string path = "/hello";
    std::string page = postForm(host + "/linkwisp/creat", "param_url=" + encode(path) +
                                                         "&param_password=set-key-9&param_type=creat&param_authKey=op-code");
    EXPECT_NE(page.find("授权码无效！"), std::string::npos) << page;
    page = postForm(host + "/linkwisp/creat",
                    "param_url=" + encode(path) + "&param_password=set-key-9&param_type=creat&param_authKey=op-code-2");
    EXPECT_NE(page.find("set-key-9"), std::string::npos) << page;

    // Content posted in GBK is published in UTF-8 at url_base + url_root + path, and purged.
    const std::string content = utf8ToGbk("<h1>你好，世界</h1>");
    page = postForm(host + "/linkwisp/set", "param_url=" + encode(path) + "&param_key=set-key-9&param_content=" +
                                               encode(content));
    EXPECT_NE(page.find("提交成功"), std::string::npos) << page;
    EXPECT_EQ(httpFetchBytes(store + "/p/hello"), "<h1>你好，世界</h1>");
    EXPECT_NE(test::readFile(run.file("store/purge.log")).find("\t" + store + "/p/hello\n"), std::string::npos);

    ravenhost.signal(SIGTERM);
    EXPECT_EQ(ravenhost.waitExit(), 0);
    devstore.signal(SIGTERM);
    devstore.waitExit();

    // Neither key is written in the clear to any log file or the console.
    const std::string logs = allLogs(run.path()) + ravenhost.output();
    EXPECT_NE(logs.find("success"), std::string::npos);
    for (const char *secret : {"op-code", "set-key-9"}) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace raven
