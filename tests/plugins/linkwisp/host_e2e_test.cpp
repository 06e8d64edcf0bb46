// The whole service as a visitor meets it: ravenhost loading Linkwisp.so from
// its plugins folder, devstore as the cloud store and public site, the form
// posts going through the host's HTTP server.
#include "common/encoding.h"
#include "common/http_client.h"
#include "tests/plugins/linkwisp/host_run_dir.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace raven {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;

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
    // The plug-in's folder as the build stages it, pointed at this test's store.
    test::LinkwispRunDir dir;
    ASSERT_TRUE(dir.stage("", "op-code-1,op-code-2"));
    const test::TempDir &run = dir.run;
    const std::string &host = dir.host, &store = dir.store;

    std::unique_ptr<ChildProcess> storeProcess, hostProcess;
    dir.startStoreAndHost<ChildProcess>(
        [](const std::vector<std::string> &argv) { return std::make_unique<ChildProcess>(argv); }, storeProcess,
        hostProcess);
    ChildProcess &devstore = *storeProcess, &ravenhost = *hostProcess;
    ASSERT_NE(devstore.output().find("devstore listening on " + store), std::string::npos) << devstore.output();
    ASSERT_NE(ravenhost.output().find("heart pack url"), std::string::npos) << ravenhost.output();
    ASSERT_EQ(ravenhost.output().find("start fail"), std::string::npos) << ravenhost.output();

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
