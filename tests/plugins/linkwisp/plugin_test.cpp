// The plug-in end to end through its exports: lifecycle lines, routing, and
// the create, change, delete and set journeys with their pages and lines.
#include "tests/plugins/linkwisp/plugin_fixture.h"

#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <latch>
#include <thread>

using namespace raven::test;

namespace {

using Lines = std::vector<HostLine>;
using FileLines = std::vector<std::pair<std::string, std::string>>;

std::string problems(const FakeStore &store) { return ::testing::PrintToString(store.problems()); }

class LinkwispTest : public LinkwispFixture {
protected:
    void SetUp() override {
        LinkwispFixture::SetUp();
        load();
        HostRecorder::takeLines();
    }
    std::string publicUrl(const std::string &encodedPath) const { return store.base() + "/p" + encodedPath; }
};

}  // namespace

TEST_F(LinkwispFixture, LifecycleLinesAndAuthUrl) {
    load();
    EXPECT_EQ(std::string(authUrl()), "/linkwisp");
    const char *first = authUrl();
    EXPECT_STREQ(authUrl(), first);
    openWindow();
    reload();
    receiveOrder("anything at all");
    unload();
    EXPECT_EQ(HostRecorder::takeLines(), (Lines{{"Linkwisp", "init success.", "yellow", 1},
                                                {"Linkwisp", "no set window.", "yellow", 0},
                                                {"Linkwisp", "reload data success.", "yellow", 1},
                                                {"Linkwisp", "will be free.", "yellow", 1}}));
    EXPECT_EQ(HostRecorder::fileSendCount(), 0);
}

namespace {

std::vector<std::string> &namedFields() {
    static std::vector<std::string> names;  // the test's thread only
    return names;
}
void recordNamedFields(const char *names) { namedFields().emplace_back(names ? names : "<null>"); }

}  // namespace

// The fields that carry keys and codes are named to the host, so that its
// debug lines mask them; a host whose table ends before secretFields (one of
// version 1) gets no call.
TEST_F(LinkwispFixture, SecretFormFieldsAreNamedToTheHost) {
    load();
    auto hostExtras = reinterpret_cast<PluginHostExtrasFn>(dlsym(handle, RAVEN_PLUGIN_HOST_EXTRAS));
    ASSERT_NE(hostExtras, nullptr);
    namedFields().clear();
    RavenHostExtras table{};
    table.version = 1;
    table.size = offsetof(RavenHostExtras, secretFields);
    table.secretFields = recordNamedFields;
    hostExtras(&table);
    EXPECT_TRUE(namedFields().empty());

    table.version = 2;
    table.size = sizeof(RavenHostExtras);
    hostExtras(&table);
    EXPECT_EQ(namedFields(), std::vector<std::string>{"param_authKey,param_password,param_key"});
}

TEST_F(LinkwispTest, OnlyExactPostRoutesAreAnswered) {
    const std::string body = createForm("/abc", "s1", "creat", "alpha");
    EXPECT_TRUE(ask("GET", "/linkwisp/creat", body).empty());
    EXPECT_TRUE(ask("post", "/linkwisp/creat", body).empty());
    EXPECT_TRUE(ask("POST", "/linkwisp/set/more", setForm("/abc", "s1", "x")).empty());
    EXPECT_TRUE(ask("POST", "/x/linkwisp/creat", body).empty());
    EXPECT_TRUE(HostRecorder::takeLines().empty());
    EXPECT_TRUE(store.log().empty());
    EXPECT_TRUE(rows().empty());
}

TEST_F(LinkwispTest, CreateSetChangeDeleteJourney) {
    // Create: the public page is missing, so a row is added.
    EXPECT_EQ(post("/linkwisp/creat", createForm("abc", "s1", "creat", "alpha")), "C|/abc|s1");
    EXPECT_EQ(HostRecorder::takeLines(),
              (Lines{{"Linkwisp/creat", gbk("success：ip(10.0.0.9),url(/abc),key(******),set-key(******)."), "pink", 0}}));
    auto created = rows();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].substr(0, 5), "/abc|");
    EXPECT_EQ(created[0].find("alpha"), std::string::npos);
    EXPECT_EQ(created[0].find("|s1|"), std::string::npos);
    long stamp = std::stol(created[0].substr(created[0].rfind('|') + 1));
    EXPECT_LE(std::labs(static_cast<long>(std::time(nullptr)) - stamp), 60);  // standard Unix time

    // Set with the set-key: GBK content published as UTF-8, then purged.
    const std::string content = gbk("<p>中文 & a=b</p>");
    EXPECT_EQ(post("/linkwisp/set", setForm("/abc", "s1", content)),
              "N|提交成功|已更新。 <a href=\"" + publicUrl("/abc") + "\">查阅</a>");
    EXPECT_EQ(HostRecorder::takeLines(),
              (Lines{{"Linkwisp/set", gbk("upload and update cache success：url(/abc)."), "white", 0},
                     {"Linkwisp/set", gbk("success：ip(10.0.0.9),url(/abc),key(******),content(") + content + ").",
                      "pink", 0}}));
    EXPECT_EQ(store.pages().at("/p/abc"), "<p>中文 & a=b</p>");
    EXPECT_EQ(store.purges(), std::vector<std::string>{publicUrl("/abc")});

    // Create again: the page now exists.
    EXPECT_EQ(post("/linkwisp/creat", createForm("/abc", "s2", "creat", "beta42")),
              "N|创建失败|url地址已存在，请更换！ <a href=\"http://forms/creat\">返回</a>");
    EXPECT_EQ(HostRecorder::takeLines(),
              (Lines{{"Linkwisp/creat", gbk("fail(exist url)：ip(10.0.0.9),url(/abc),key(******)."), "red", 0}}));

    // Change the keys: the old set-key stops working, the new one works.
    EXPECT_EQ(post("/linkwisp/creat", createForm("/abc", "s2", "change", "beta42")), "C|/abc|s2");
    EXPECT_EQ(HostRecorder::takeLines(),
              (Lines{{"Linkwisp/change", gbk("success：ip(10.0.0.9),url(/abc),key(******),set-key(******)."), "pink", 0}}));
    EXPECT_EQ(post("/linkwisp/set", setForm("/abc", "s1", "old")),
              "N|提交失败|url地址不存在或密钥错误！ <a href=\"http://forms/set\">返回</a>");
    EXPECT_EQ(post("/linkwisp/set", setForm("/abc", "s2", "new")).substr(0, 14), "N|提交成功");
    EXPECT_EQ(store.pages().at("/p/abc"), "new");
    HostRecorder::takeLines();

    // Delete: row and page go; the page shows the public URL to check.
    EXPECT_EQ(post("/linkwisp/creat", createForm("/abc", "x", "del", "alpha")),
              "N|删除成功|<a href=\"" + publicUrl("/abc") + "\">检查一下</a>");
    EXPECT_EQ(HostRecorder::takeLines(),
              (Lines{{"Linkwisp/del", gbk("success：ip(10.0.0.9),url(/abc),key(******)."), "red", 0}}));
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(store.pages().count("/p/abc"), 0u);

    // Deleted twice: the page is missing now.
    EXPECT_EQ(post("/linkwisp/creat", createForm("/abc", "x", "del", "alpha")),
              "N|操作失败|url地址不存在！ <a href=\"http://forms/creat\">返回</a>");
    EXPECT_EQ(HostRecorder::takeLines(),
              (Lines{{"Linkwisp/del", gbk("fail(unexist)：ip(10.0.0.9),url(/abc),key(******)."), "red", 0}}));

    EXPECT_EQ(store.log(), (std::vector<std::string>{
                               "GET /p/abc", "PUT /bkt/p/abc", "POST /purge/", "GET /p/abc", "GET /p/abc",
                               "PUT /bkt/p/abc", "POST /purge/", "GET /p/abc", "DELETE /bkt/p/abc", "GET /p/abc"}));
    EXPECT_TRUE(store.problems().empty()) << problems(store);

    // The log file has the base texts, with the journey's types, and no secret.
    FileLines expected = {
        {"creat", gbk("success：ip(10.0.0.9),url(/abc),key(******).")},
        {"set", gbk("success：ip(10.0.0.9),url(/abc),key(******),content(") + content + ")."},
        {"creat", gbk("fail(exist url)：ip(10.0.0.9),url(/abc),key(******).")},
        {"change", gbk("success：ip(10.0.0.9),url(/abc),key(******).")},
        {"set", gbk("fail(error check)：ip(10.0.0.9),url(/abc),key(******),content(old).")},
        {"set", gbk("success：ip(10.0.0.9),url(/abc),key(******),content(new).")},
        {"del", gbk("success：ip(10.0.0.9),url(/abc),key(******).")},
        {"del", gbk("fail(unexist)：ip(10.0.0.9),url(/abc),key(******).")},
    };
    EXPECT_EQ(logFileLines(), expected);
    for (const char *secret : {"alpha", "beta42", "=s1", "(s1", "s2)"})
        EXPECT_EQ(logFileText().find(secret), std::string::npos) << secret;
}

TEST_F(LinkwispTest, MissingFieldsAndUnsafePathsAreErrorParam) {
    EXPECT_EQ(post("/linkwisp/creat", ""), "N|操作失败|请填写url地址、密码、授权码！<a href=\"http://forms/creat\">返回</a>");
    EXPECT_EQ(post("/linkwisp/set", ""),
              "N|提交失败|请填写要更新url地址以及密钥！ <a href=\"http://forms/set\">返回</a>");
    EXPECT_EQ(HostRecorder::takeLines(),
              (Lines{{"Linkwisp/creat", gbk("fail(error param)：ip(10.0.0.9),url(),key()."), "red", 0},
                     {"Linkwisp/set", gbk("fail(error param)：ip(10.0.0.9),url(),key(),content()."), "red", 0}}));
    for (const std::string path : {"/../x", "a/../../etc", "/a/", "//a", "/.", "/a b", "/a?b", "/a#b", "/a\\b",
                                   "/a%2F..", "/a\x01"}) {
        EXPECT_EQ(post("/linkwisp/creat", createForm(path, "s", "creat", "alpha")).substr(0, 14), "N|操作失败") << path;
        EXPECT_EQ(post("/linkwisp/set", setForm(path, "s", "x")).substr(0, 14), "N|提交失败") << path;
        auto lines = HostRecorder::takeLines();
        ASSERT_EQ(lines.size(), 2u);
        // The posted path is recorded as it came, a control shown escaped.
        const std::string shown = path == "/a\x01" ? "/a\\x01" : path;
        EXPECT_EQ(lines[0].content, gbk("fail(error param)：ip(10.0.0.9),url(") + shown + "),key(******).");
    }
    EXPECT_TRUE(store.log().empty());
    EXPECT_TRUE(rows().empty());
}

// A page is the visitor's text: its escapes and line breaks stay inside its
// one line, and a large page costs the logs a bounded few bytes.
TEST_F(LinkwispTest, PostedTextIsEscapedAndCappedInEveryLine) {
    ASSERT_EQ(post("/linkwisp/creat", createForm("/big", "s1", "creat", "alpha")), "C|/big|s1");
    const std::string forged = "\x1b]2;owned\x07<p>\r\n99\xD8\xAD" "2024-01-01 00:00:00\xD8\xADsys\xD8\xAD" "forged";
    const std::string content = forged + std::string(20 * 1024 * 1024, 'x');
    HostRecorder::takeLines();
    EXPECT_EQ(post("/linkwisp/set", setForm("/big", "s1", content)).substr(0, 14), "N|提交成功");
    // The page itself is whole (its three "丨" take a byte more each in UTF-8).
    EXPECT_EQ(store.pages().at("/p/big").size(), content.size() + 3);

    const std::string shownHead = "\\x1b]2;owned\\x07<p>\\x0d\\x0a99\xD8\xAD" "2024-01-01 00:00:00\xD8\xADsys\xD8\xAD" "forged";
    const std::string shown = shownHead + std::string(1024 - (forged.size()), 'x') + "...[" +
                              std::to_string(content.size() - 1024) + " bytes left out]";
    auto lines = HostRecorder::takeLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].content, gbk("success：ip(10.0.0.9),url(/big),key(******),content(") + shown + ").");

    // The error-param line shows the posted path the same way.
    const std::string path = "/a\r\n1\x1b" + std::string(5000, 'p');
    EXPECT_EQ(post("/linkwisp/creat", createForm(path, "s", "creat", "alpha")).substr(0, 14), "N|操作失败");
    lines = HostRecorder::takeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].content, gbk("fail(error param)：ip(10.0.0.9),url(/a\\x0d\\x0a1\\x1b") +
                                    std::string(1024 - 6, 'p') + "...[" + std::to_string(path.size() - 1024) +
                                    " bytes left out]),key(******).");

    std::string file = logFileText();
    EXPECT_LT(file.size(), 8u * 1024);
    EXPECT_EQ(file.find('\x1b'), std::string::npos);
    EXPECT_EQ(file.find("\n99"), std::string::npos);
}

TEST_F(LinkwispTest, OnlyAWholeSuperPasswordEntryPasses) {
    for (const std::string code : {"a", "alph", "pha", "lpha", "alpha,beta42", "ha,beta42", ",", "ALPHA"}) {
        EXPECT_EQ(post("/linkwisp/creat", createForm("/k", "s", "creat", code)),
                  "N|操作失败|授权码无效！ <a href=\"http://forms/creat\">返回</a>")
            << code;
        EXPECT_EQ(HostRecorder::takeLines(),
                  (Lines{{"Linkwisp/creat", gbk("fail(error key)：ip(10.0.0.9),url(/k),key(******)."), "red", 0}}));
    }
    EXPECT_TRUE(store.log().empty());
    EXPECT_EQ(post("/linkwisp/creat", createForm("/k", "s", "creat", "beta42")), "C|/k|s");

    // For set, a super password entry works in place of the set-key; parts of one do not.
    for (const std::string key : {"a", "beta", "42", ","})
        EXPECT_EQ(post("/linkwisp/set", setForm("/k", key, "x")).substr(0, 14), "N|提交失败") << key;
    EXPECT_EQ(post("/linkwisp/set", setForm("/k", "alpha", "x")).substr(0, 14), "N|提交成功");
    EXPECT_TRUE(store.problems().empty()) << problems(store);
}

// A zero byte does not end a key: what follows it is compared too.
TEST_F(LinkwispTest, KeysWithAZeroByteAreComparedWhole) {
    const std::string refusedCode = "N|操作失败|授权码无效！ <a href=\"http://forms/creat\">返回</a>";
    for (const std::string type : {"creat", "change", "del"}) {
        EXPECT_EQ(post("/linkwisp/creat", createForm("/z", "s", type, std::string("alpha\0junk", 10))), refusedCode)
            << type;
        EXPECT_EQ(post("/linkwisp/creat", createForm("/z", "s", type, std::string("alpha\0", 6))), refusedCode) << type;
        // Unencoded in the body, too.
        const std::string raw = "param_url=%2Fz&param_password=s&param_type=" + type + "&param_authKey=alpha" +
                                std::string(1, '\0') + "junk";
        EXPECT_EQ(post("/linkwisp/creat", raw), refusedCode) << type;
    }
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(store.log().empty());
    // A set-key that the answer page could not show whole is refused.
    EXPECT_EQ(post("/linkwisp/creat", createForm("/z", std::string("s\0x", 3), "creat", "alpha")),
              "N|操作失败|请填写url地址、密码、授权码！<a href=\"http://forms/creat\">返回</a>");
    EXPECT_TRUE(rows().empty());
    HostRecorder::takeLines();

    // Set: the set-key of a hashed row, a clear key of an older row, an authorisation code.
    ASSERT_EQ(post("/linkwisp/creat", createForm("/z", "s1", "creat", "alpha")), "C|/z|s1");
    sql("INSERT INTO su_url VALUES ('/old', 'alpha', 'plainkey', '1500000000');");
    struct Case {
        std::string path, key;
    } refused[] = {
        {"/z", std::string("s1\0junk", 7)},
        {"/z", std::string("s1\0", 3)},
        {"/old", std::string("plainkey\0x", 10)},
        {"/z", std::string("alpha\0x", 7)},
        {"/z", std::string("beta42\0", 7)},
    };
    for (const auto &c : refused)
        EXPECT_EQ(post("/linkwisp/set", setForm(c.path, c.key, "x")),
                  "N|提交失败|url地址不存在或密钥错误！ <a href=\"http://forms/set\">返回</a>")
            << c.path;
    EXPECT_EQ(post("/linkwisp/set", "param_url=%2Fz&param_key=s1" + std::string(1, '\0') + "junk&param_content=x")
                  .substr(0, 14),
              "N|提交失败");
    EXPECT_TRUE(store.pages().empty());
    EXPECT_EQ(post("/linkwisp/set", setForm("/z", "s1", "x")).substr(0, 14), "N|提交成功");
}

TEST_F(LinkwispTest, EmptySuperPasswordListAcceptsNone) {
    writeFile(folder + "/config.ini", "[sys]\r\nsuperPassword=\r\n[upyun]\r\napi_root=" + store.base() + "\r\n");
    reload();
    sql("INSERT INTO su_url VALUES ('/k', 'x', 'setkey', '1');");
    EXPECT_EQ(post("/linkwisp/creat", createForm("/k", "s", "creat", ",")).substr(0, 14), "N|操作失败");
    EXPECT_EQ(post("/linkwisp/set", setForm("/k", ",", "x")).substr(0, 14), "N|提交失败");
}

TEST_F(LinkwispTest, ClearSetKeysOfOlderRowsStillVerify) {
    sql("INSERT INTO su_url VALUES ('/old', 'alpha', 'plainkey', '1500000000');");
    EXPECT_EQ(post("/linkwisp/set", setForm("/old", "plainke", "x")).substr(0, 14), "N|提交失败");
    EXPECT_EQ(post("/linkwisp/set", setForm("/old", "plainkey", "x")).substr(0, 14), "N|提交成功");
    // Two rows for one path: the first row's key counts.
    sql("INSERT INTO su_url VALUES ('/old', 'alpha', 'second', '1500000001');");
    EXPECT_EQ(post("/linkwisp/set", setForm("/old", "second", "x")).substr(0, 14), "N|提交失败");
    EXPECT_TRUE(store.problems().empty()) << problems(store);
}

TEST_F(LinkwispTest, ChinesePathIsEncodedPerSegmentInEveryUrl) {
    const std::string path = gbk("/文档/首页");
    const std::string encoded = "/%E6%96%87%E6%A1%A3/%E9%A6%96%E9%A1%B5";
    EXPECT_EQ(post("/linkwisp/creat", createForm(path, "k", "creat", "alpha")), "C|/文档/首页|k");
    EXPECT_EQ(post("/linkwisp/set", setForm(path, "k", gbk("内容"))),
              "N|提交成功|已更新。 <a href=\"" + publicUrl(encoded) + "\">查阅</a>");
    EXPECT_EQ(store.log(), (std::vector<std::string>{"GET /p" + encoded, "PUT /bkt/p" + encoded, "POST /purge/"}));
    EXPECT_EQ(store.pages().at("/p" + encoded), "内容");
    EXPECT_EQ(store.purges(), std::vector<std::string>{publicUrl(encoded)});
    EXPECT_EQ(rows().at(0).substr(0, rows().at(0).find('|')), "/文档/首页");  // UTF-8 in the file
    EXPECT_TRUE(store.problems().empty()) << problems(store);
}

// The page is not published yet, but its row is there: a second create of the
// path is told the path is taken, and the first set-key keeps the path.
TEST_F(LinkwispTest, SecondCreateOfAnUnpublishedPathIsRefused) {
    ASSERT_EQ(post("/linkwisp/creat", createForm("/twice", "first", "creat", "alpha")), "C|/twice|first");
    HostRecorder::takeLines();
    EXPECT_EQ(post("/linkwisp/creat", createForm("/twice", "second", "creat", "beta42")),
              "N|创建失败|url地址已存在，请更换！ <a href=\"http://forms/creat\">返回</a>");
    EXPECT_EQ(HostRecorder::takeLines(),
              (Lines{{"Linkwisp/creat", gbk("fail(exist url)：ip(10.0.0.9),url(/twice),key(******)."), "red", 0}}));
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(post("/linkwisp/set", setForm("/twice", "second", "x")).substr(0, 14), "N|提交失败");
    EXPECT_EQ(post("/linkwisp/set", setForm("/twice", "first", "x")).substr(0, 14), "N|提交成功");
}

TEST_F(LinkwispTest, ConcurrentCreatesOfOnePathMakeOneRowAndOneSuccess) {
    constexpr int kCreators = 20;
    std::latch start(kCreators);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCreators; ++i)
        threads.emplace_back([&, i] {
            std::string body = createForm("/same", "key" + std::to_string(i), "creat", "alpha");
            start.arrive_and_wait();
            httpAsk(0, 2000 + i, kIp, "POST", "/linkwisp/creat", "", "", body.data(),
                    static_cast<intptr_t>(body.size()));
        });
    for (auto &t : threads) t.join();

    auto replies = HostRecorder::takeReplies();
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kCreators));
    std::string winner;
    int refused = 0;
    for (const auto &r : replies) {
        if (r.body.rfind("C|/same|", 0) == 0) {
            EXPECT_EQ(winner, "") << "a second success: " << r.body;
            winner = r.body.substr(8);
        } else {
            EXPECT_EQ(r.body, "N|创建失败|url地址已存在，请更换！ <a href=\"http://forms/creat\">返回</a>");
            ++refused;
        }
    }
    EXPECT_EQ(refused, kCreators - 1);
    ASSERT_NE(winner, "");
    EXPECT_EQ(rows().size(), 1u);
    // The one set-key that was handed out is the one that publishes.
    EXPECT_EQ(post("/linkwisp/set", setForm("/same", winner, "mine")).substr(0, 14), "N|提交成功");
    EXPECT_EQ(store.pages().at("/p/same"), "mine");
}

TEST_F(LinkwispTest, FailedUploadIsNoSuccessFailedPurgeIsOnlyRed) {
    ASSERT_EQ(post("/linkwisp/creat", createForm("/u", "k", "creat", "alpha")), "C|/u|k");
    HostRecorder::takeLines();

    store.setRestStatus("401 Unauthorized", "{\"msg\":\"sign error\"}");
    EXPECT_EQ(post("/linkwisp/set", setForm("/u", "k", "x")),
              "N|提交失败|提交失败，请重试！ <a href=\"http://forms/set\">返回</a>");
    EXPECT_EQ(HostRecorder::takeLines(),
              (Lines{{"Linkwisp/set", gbk("fail(error upload)：ip(10.0.0.9),url(/u),key(******),content(x)."), "red", 0}}));
    EXPECT_TRUE(store.purges().empty());

    store.setRestStatus("200 OK");
    store.setPurgeAnswer("{\"msg\":\"sign error\"}");
    EXPECT_EQ(post("/linkwisp/set", setForm("/u", "k", "y")).substr(0, 14), "N|提交成功");
    EXPECT_EQ(HostRecorder::takeLines(),
              (Lines{{"Linkwisp/set",
                      gbk("upload success but update cache fail：url(/u),may be need sometime work. suggegt update by hand."),
                      "red", 0},
                     {"Linkwisp/set", gbk("success：ip(10.0.0.9),url(/u),key(******),content(y)."), "pink", 0}}));
}

TEST_F(LinkwispTest, FailedRemoteDeleteIsNoSuccess) {
    store.publish("/p/gone", "page");
    store.setRestStatus("500 Internal Server Error", "{\"msg\":\"system error\"}");
    EXPECT_EQ(post("/linkwisp/creat", createForm("/gone", "k", "del", "alpha")),
              "N|删除失败|删除失败，请重试！ <a href=\"http://forms/creat\">返回</a>");
    EXPECT_EQ(HostRecorder::takeLines(),
              (Lines{{"Linkwisp/del", gbk("fail(error remove)：ip(10.0.0.9),url(/gone),key(******)."), "red", 0}}));
}

// The store already lost the page (the first delete went through but its
// answer did not come back) while the public site still shows it: the retry
// meets a 404 at the store and is a success.
TEST_F(LinkwispTest, RetriedDeleteOfAPageTheStoreNoLongerHasSucceeds) {
    ASSERT_EQ(post("/linkwisp/creat", createForm("/gone", "k", "creat", "alpha")), "C|/gone|k");
    store.publish("/p/gone", "page");
    store.setRestStatus("503 Service Unavailable");
    EXPECT_EQ(post("/linkwisp/creat", createForm("/gone", "k", "del", "alpha")).substr(0, 14), "N|删除失败");
    EXPECT_TRUE(rows().empty());
    HostRecorder::takeLines();

    store.setRestStatus("404 Not Found", "{\"msg\":\"file or directory not found\",\"code\":40400001}");
    EXPECT_EQ(post("/linkwisp/creat", createForm("/gone", "k", "del", "alpha")),
              "N|删除成功|<a href=\"" + publicUrl("/gone") + "\">检查一下</a>");
    EXPECT_EQ(HostRecorder::takeLines(),
              (Lines{{"Linkwisp/del", gbk("success：ip(10.0.0.9),url(/gone),key(******)."), "red", 0}}));
    EXPECT_TRUE(store.problems().empty()) << problems(store);
}

TEST_F(LinkwispTest, ChangeOfAMissingPathAndUnknownTypes) {
    EXPECT_EQ(post("/linkwisp/creat", createForm("/none", "k", "change", "alpha")),
              "N|操作失败|url地址不存在！ <a href=\"http://forms/creat\">返回</a>");
    EXPECT_EQ(HostRecorder::takeLines(),
              (Lines{{"Linkwisp/change", gbk("fail(unexist)：ip(10.0.0.9),url(/none),key(******)."), "red", 0}}));
    EXPECT_TRUE(ask("POST", "/linkwisp/creat", createForm("/none", "k", "Creat", "alpha")).empty());
    EXPECT_TRUE(ask("POST", "/linkwisp/creat", createForm("/none", "k", "", "alpha")).empty());
    EXPECT_TRUE(HostRecorder::takeLines().empty());
    EXPECT_TRUE(rows().empty());
}

TEST_F(LinkwispFixture, StoreThatCannotBeWrittenNeverAnswersCreated) {
    std::filesystem::remove(folder + "/data.db");
    load();
    HostRecorder::takeLines();
    EXPECT_EQ(post("/linkwisp/creat", createForm("/a", "k", "creat", "alpha")),
              "N|操作失败|保存失败，请重试！ <a href=\"http://forms/creat\">返回</a>");
    EXPECT_EQ(HostRecorder::takeLines(),
              (Lines{{"Linkwisp/creat", gbk("fail(error store)：ip(10.0.0.9),url(/a),key(******)."), "red", 0}}));
    EXPECT_FALSE(std::filesystem::exists(folder + "/data.db"));  // never created by the plug-in
    EXPECT_EQ(post("/linkwisp/set", setForm("/a", "k", "x")).substr(0, 14), "N|提交失败");
}

TEST_F(LinkwispTest, ReloadSwitchesSettingsForTheNextRequests) {
    ASSERT_EQ(post("/linkwisp/creat", createForm("/r", "k", "creat", "alpha")), "C|/r|k");
    writeConfig("http://127.0.0.1:1");  // a public site that does not answer
    reload();
    // An unanswered page check counts as an existing page.
    EXPECT_EQ(post("/linkwisp/creat", createForm("/r2", "k", "creat", "alpha")).substr(0, 14), "N|创建失败");
    EXPECT_EQ(post("/linkwisp/set", setForm("/r", "k", "x")),
              "N|提交成功|已更新。 <a href=\"http://127.0.0.1:1/p/r\">查阅</a>");
    EXPECT_EQ(store.purges(), std::vector<std::string>{"http://127.0.0.1:1/p/r"});
}

// The short paths in a database file, in row order.
std::vector<std::string> pathsIn(const std::string &file) {
    std::vector<std::string> out;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "SELECT su_url FROM su_url ORDER BY rowid", -1, &st, nullptr);
        while (st && sqlite3_step(st) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// A reload with another config.ini and another data.db (moved into place as
// an operator would): requests after it see the new ones, while a create
// already waiting on the public site finishes with the settings it started
// with. Its database file has moved away, and SQLite writes nothing into a
// moved file: it answers "error store", and neither file gets its row.
TEST_F(LinkwispFixture, ReloadServesNewRequestsWithTheNewFilesAndARunningOneWithItsSettings) {
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool open = false;
    // The first settings' public site: its page check waits until released.
    TestHttpServer site([&](const ReceivedRequest &) {
        std::unique_lock lock(gateLock);
        gateChanged.wait(lock, [&] { return open; });
        return std::optional<std::string>(httpResponse("404 Not Found", "", "not found"));
    });
    auto release = [&] {
        std::lock_guard lock(gateLock);
        open = true;
        gateChanged.notify_all();
    };
    writeConfig("http://127.0.0.1:" + std::to_string(site.port()));
    load();
    HostRecorder::takeLines();
    std::filesystem::create_hard_link(folder + "/data.db", run.file("first.db"));  // the first database, wherever it goes

    const std::string running = createForm("/old", "k1", "creat", "alpha");
    std::thread first([&] {
        httpAsk(0, 7001, kIp, "POST", "/linkwisp/creat", "", "", running.data(), static_cast<intptr_t>(running.size()));
    });
    bool waiting = false;
    for (int i = 0; i < 1000 && !(waiting = !site.requests().empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!waiting) release();
    ASSERT_TRUE(waiting) << "the create never reached the public site";

    // Other codes and forms, the store as public site, and an empty database.
    writeFile(folder + "/config.ini",
              "[sys]\r\nurl_root=/p\r\nurl_base=" + store.base() +
                  "\r\nurl_creat=http://forms2/creat\r\nurl_set=http://forms2/set\r\nsuperPassword=gamma,\r\n"
                  "[upyun]\r\nbucket=bkt\r\nuser=op\r\npassword=pw\r\napi_root=" + store.base() +
                  "\r\npurge_root=" + store.base() + "\r\n");
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(run.file("second.db").c_str(), &db), SQLITE_OK);
        const std::string schema = readFile(std::string(LINKWISP_SOURCE_DIR) + "/schema.sql");
        EXPECT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    std::filesystem::rename(run.file("second.db"), folder + "/data.db");
    reload();

    // New requests: the old code is refused with the new form's link, the new one creates into the new file.
    const std::string refused = post("/linkwisp/creat", createForm("/new", "k2", "creat", "alpha"));
    EXPECT_EQ(refused.rfind("N|", 0), 0u) << refused;
    EXPECT_NE(refused.find("http://forms2/creat"), std::string::npos) << refused;
    EXPECT_EQ(post("/linkwisp/creat", createForm("/new", "k2", "creat", "gamma")), "C|/new|k2");
    EXPECT_EQ(pathsIn(folder + "/data.db"), std::vector<std::string>{"/new"});

    release();
    first.join();
    auto replies = HostRecorder::takeReplies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].connId, 7001);
    // Its code was good under its settings, and its page links to its own form.
    EXPECT_EQ(replies[0].body, "N|操作失败|保存失败，请重试！ <a href=\"http://forms/creat\">返回</a>");
    EXPECT_TRUE(pathsIn(run.file("first.db")).empty());
    EXPECT_EQ(pathsIn(folder + "/data.db"), std::vector<std::string>{"/new"});
}

TEST_F(LinkwispTest, ConcurrentCreatesKeepEveryRowWhileReloading) {
    constexpr int kThreads = 4;
    constexpr int kEach = 5;
    std::atomic<bool> done{false};
    std::thread reloader([&] {
        for (int i = 0; i < 40 && !done.load(); ++i) reload();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string body = createForm("/c" + std::to_string(t) + "-" + std::to_string(i), "k", "creat", "alpha");
                httpAsk(0, 1000 + t * 100 + i, kIp, "POST", "/linkwisp/creat", "", "", body.data(),
                        static_cast<intptr_t>(body.size()));
            }
        });
    for (auto &th : threads) th.join();
    done = true;
    reloader.join();

    auto replies = HostRecorder::takeReplies();
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kThreads * kEach));
    for (const auto &r : replies) EXPECT_EQ(r.body.substr(0, 3), "C|/");
    auto all = rows();
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    std::set<std::string> paths;
    for (const auto &row : all) paths.insert(row.substr(0, row.find('|')));
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads * kEach));
}
