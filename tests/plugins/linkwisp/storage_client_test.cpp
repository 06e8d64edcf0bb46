/*
 * Tests the storage client against an in-process fake of the storage service, which records each
 * request, the paths it keeps and the problems it found with headers or signatures. A fixture
 * points both endpoints of a fresh client at a fresh fake, so upload, remove and purge can be
 * checked by what the fake received and by the outcome the client reports. Free-standing tests
 * cover the Basic token, the purge signature, picking the status out of a header block, an
 * unreachable service and how settings are read from config.ini.
 */
#include "plugins/linkwisp/storage_client.h"

#include "plugins/linkwisp/settings.h"
#include "plugins/linkwisp/status_line.h"
#include "tests/support/temp_dir.h"
#include "tests/plugins/linkwisp/fake_store.h"

#include <gtest/gtest.h>

using namespace raven::linkwisp;
using raven::test::FakeStore;

namespace {

// The fake accepts only bucket "bkt", operator "op" and password "pw". SetUp gives the client
// those same values and the fake's base as both the API root and the purge root, so every request
// lands on the fake.
class StorageClientTest : public ::testing::Test {
protected:
    void SetUp() override { client.setCredentials("bkt", "op", "pw", store.base(), store.base()); }
    // Declared before client, so the fake is built first and base() is ready when SetUp runs.
    FakeStore store{"bkt", "op", "pw"};
    StorageClient client;
};

}  // namespace

// The token is base64 of "user:password". For example, "op:pw" is 5 bytes, which encode to 8
// characters ending in one "=". Two empty strings leave a lone colon.
TEST(StorageClientToken, BasicTokenIsBase64OfUserColonPassword) {
    struct Case {
        std::string user, password, token;
    } cases[] = {
        {"", "", "Og=="},                          // a lone colon
        {"op", "pw", "b3A6cHc="},
        {"operator", "secret1", "b3YzfsO4h3Z2i2EnimH0BS=="},
        {"a", "bcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ",  // long: no line breaks
         "YTpiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6MDEyMzQ1Njc4OUFCQ0RFRkdISUo="},
    };
    for (const auto &c : cases) {
        StorageClient client;
        // This overload sets no endpoints. No request is made here; only the token is read.
        client.setCredentials("b", c.user, c.password);
        EXPECT_EQ(client.basicToken(), c.token);
    }
}

TEST(StorageClientToken, PurgeSignatureFollowsTheServiceFormula) {
    const std::string date = "Wed, 21 Aug 2019 04:13:56 GMT";
    // Worked out apart from the code: md5 of "http://a/x&bkt&<date>&" + md5("pw").
    const std::string known = "105f64a1e9aefdca927fe0b657a6d615";
    // The fake signs with the same formula, so a mismatch here would also show up as a fake
    // problem in the tests below.
    EXPECT_EQ(StorageClient::purgeSignature("http://a/x", "bkt", date, "pw"), known);
    EXPECT_EQ(FakeStore::purgeSignature("http://a/x", "bkt", date, "pw"), known);  // the fake checks the same
    EXPECT_EQ(StorageClient::purgeSignature("http://a/x", "bkt", date, "pw"),
              FakeStore::md5Hex("http://a/x&bkt&" + date + "&" + FakeStore::md5Hex("pw")));
    EXPECT_EQ(raven::md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// After a redirect the last status line wins (404, not 301). HTTP/2 lines with no reason phrase
// still parse. Blank or empty text gives 0.
TEST(StatusLine, LastStatusCodeAfterRedirects) {
    EXPECT_EQ(lastStatusCode("HTTP/1.1 200 OK\r\nA: b\r\n"), 200);
    EXPECT_EQ(lastStatusCode("HTTP/1.1 301 Moved\r\nLocation: x\r\n\r\nHTTP/1.1 404 Not Found\r\n"), 404);
    EXPECT_EQ(lastStatusCode("HTTP/2 404\r\n"), 404);
    EXPECT_EQ(lastStatusCode(std::string(5000, ' ')), 0);
    EXPECT_EQ(lastStatusCode(""), 0);
}

// Multibyte UTF-8 in the body must arrive byte for byte. The bucket name prefixes the path in the
// request line.
TEST_F(StorageClientTest, UploadSendsAuthDateLengthAndBody) {
    auto result = client.upload("/p/abc", "<b>\xE4\xB8\xAD</b>");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, "200");
    EXPECT_EQ(store.pages().at("/p/abc"), "<b>\xE4\xB8\xAD</b>");
    EXPECT_EQ(store.log(), std::vector<std::string>{"PUT /bkt/p/abc"});
    EXPECT_TRUE(store.problems().empty()) << ::testing::PrintToString(store.problems());
}

TEST_F(StorageClientTest, ZeroByteUploadSendsLengthZero) {
    EXPECT_TRUE(client.upload("/p/empty", "").ok);
    ASSERT_EQ(store.requests().size(), 1u);
    // values() returns every Content-Length header, so this also proves it was sent exactly once.
    EXPECT_EQ(store.requests()[0].values("Content-Length"), std::vector<std::string>{"0"});
    EXPECT_TRUE(store.problems().empty()) << ::testing::PrintToString(store.problems());
}

TEST_F(StorageClientTest, RemoveSendsAuthAndDate) {
    store.publish("/p/abc", "x");
    EXPECT_TRUE(client.remove("/p/abc").ok);
    EXPECT_EQ(store.pages().count("/p/abc"), 0u);
    EXPECT_EQ(store.log(), std::vector<std::string>{"DELETE /bkt/p/abc"});
    EXPECT_TRUE(store.problems().empty()) << ::testing::PrintToString(store.problems());
}

// On failure the message is the service's body. 204 succeeds, so any 2xx status counts.
TEST_F(StorageClientTest, AnythingButTwoHundredsFails) {
    store.setRestStatus("401 Unauthorized", "{\"msg\":\"sign error\"}");
    auto up = client.upload("/p/a", "x");
    EXPECT_FALSE(up.ok);
    EXPECT_EQ(up.message, "{\"msg\":\"sign error\"}");
    store.setRestStatus("500 Internal Server Error");  // no body: still a failure
    EXPECT_FALSE(client.remove("/p/a").ok);
    store.setRestStatus("204 No Content");
    EXPECT_TRUE(client.remove("/p/a").ok);
}

// Only remove maps 404 to success, and it reports the message "200" as if the delete had been
// done.
TEST_F(StorageClientTest, RemoveOfAnAbsentPathSucceedsOtherRefusalsFail) {
    struct Case {
        std::string status;
        bool ok;
    } cases[] = {
        {"200 OK", true},
        {"404 Not Found", true},  // nothing left to delete
        {"400 Bad Request", false},
        {"401 Unauthorized", false},
        {"403 Forbidden", false},
        {"405 Method Not Allowed", false},
        {"410 Gone", false},
        {"500 Internal Server Error", false},
        {"503 Service Unavailable", false},
    };
    for (const auto &c : cases) {
        store.setRestStatus(c.status, "{\"msg\":\"file or directory not found\"}");
        auto result = client.remove("/p/a");
        EXPECT_EQ(result.ok, c.ok) << c.status;
        if (c.ok) {
            EXPECT_EQ(result.message, "200") << c.status;
        }
    }
    store.setRestStatus("404 Not Found");  // an upload that meets a 404 still fails
    EXPECT_FALSE(client.upload("/p/a", "x").ok);
    EXPECT_TRUE(store.problems().empty()) << ::testing::PrintToString(store.problems());
}

TEST(StorageClientUnreachable, NoAnswerIsAFailure) {
    StorageClient client;
    // Nothing listens on port 1 of loopback, so each call must report failure.
    client.setCredentials("b", "u", "p", "http://127.0.0.1:1", "http://127.0.0.1:1");
    EXPECT_FALSE(client.upload("/p/a", "x").ok);
    EXPECT_FALSE(client.remove("/p/a").ok);
    EXPECT_FALSE(client.purge("http://x/p/a"));
}

TEST_F(StorageClientTest, PurgeSignsAndJoinsSeveralUrls) {
    EXPECT_TRUE(client.purge("http://site/p/a,http://site/p/b"));
    // The comma-separated URLs reach the fake joined by the two characters backslash and n, not by
    // a newline.
    EXPECT_EQ(store.purges(), std::vector<std::string>{"http://site/p/a\\nhttp://site/p/b"});
    EXPECT_TRUE(store.problems().empty()) << ::testing::PrintToString(store.problems());
    ASSERT_EQ(store.requests().size(), 1u);
    // The header is "UpYun bucket:operator:" followed by the signature.
    EXPECT_TRUE(store.requests()[0].values("Authorization").front().rfind("UpYun bkt:op:", 0) == 0);
}

// Success is judged from the answer body. A JSON reply listing invalid domains counts as success;
// an error message or an empty body does not.
TEST_F(StorageClientTest, PurgeSucceedsOnlyOnTheServicesAnswer) {
    store.setPurgeAnswer("{\"invalid_domain_of_url\":[\"x\"],\"more\":1}");
    EXPECT_TRUE(client.purge("http://site/p/a"));
    store.setPurgeAnswer("{\"msg\":\"sign error\"}");
    EXPECT_FALSE(client.purge("http://site/p/a"));
    store.setPurgeAnswer("");
    EXPECT_FALSE(client.purge("http://site/p/a"));
}

// A missing key gives an empty text and the endpoints default to https. superPassword gains a
// trailing comma unless it already ends with one, so a missing file yields ",".
TEST(Settings, MissingKeysGiveEmptyTextsAndHttpsEndpoints) {
    raven::test::TempDir dir;
    raven::test::writeFile(dir.file("config.ini"), "[sys]\r\nsuperPassword=a,b\r\n");
    Settings s = readSettings(dir.file("config.ini"));
    EXPECT_EQ(s.superPassword, "a,b,");
    EXPECT_EQ(s.urlBase, "");
    EXPECT_EQ(s.apiRoot.substr(0, 8), "https://");
    EXPECT_EQ(s.purgeRoot.substr(0, 8), "https://");
    raven::test::writeFile(dir.file("config.ini"), "[sys]\r\nsuperPassword=a,\r\n[upyun]\r\napi_root=http://h:1\r\n");
    s = readSettings(dir.file("config.ini"));
    EXPECT_EQ(s.superPassword, "a,");
    EXPECT_EQ(s.apiRoot, "http://h:1");
    EXPECT_EQ(readSettings(dir.file("missing.ini")).superPassword, ",");
}
