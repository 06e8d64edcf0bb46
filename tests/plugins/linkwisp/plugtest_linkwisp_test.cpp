// Linkwisp's create and set through the plug-in kit's harness: loaded as the
// host loads it, each request routed by its auth url on a thread of its own,
// every answer checked against the contract.
#include "tests/plugins/linkwisp/plugin_fixture.h"

#include <ravenhost/plugtest.h>

namespace raven::test {
namespace {

namespace pt = ravenhost::plugtest;

class LinkwispPlugtest : public LinkwispFixture {
protected:
    static std::string consoleText(const pt::Session &session) {
        std::string text;
        for (const auto &line : session.report().console) text += "\n" + line.category + ": " + line.content;
        return text;
    }
    pt::RequestResult post(pt::Session &session, const std::string &path, const std::string &form) {
        pt::Request request;
        request.method = "POST";
        request.path = path;
        request.headers = "Host:x\r\nContent-Type:application/x-www-form-urlencoded";
        request.body = form;
        request.clientAddress = kIp;
        request.expectStatus = 200;
        return session.request(request);
    }
};

TEST_F(LinkwispPlugtest, CreateThenSetAnswerOnceEachWithinTheContract) {
    // Keys are hashed on purpose slowly, slower still under the sanitizers:
    // the bound only tells a blocked call from a slow one.
    pt::Limits limits;
    limits.answerBound = std::chrono::seconds(60);
    limits.endBound = std::chrono::seconds(60);
    pt::Session session(limits);
    ASSERT_TRUE(session.load(run.path() + "/plugins/Linkwisp.so")) << session.report().loadError;

    auto created = post(session, "/linkwisp/creat", createForm("/abc", "s1", "creat", "alpha"));
    EXPECT_TRUE(created.passed) << pt::outcomeName(created.outcome) << consoleText(session);
    EXPECT_EQ(created.calls, 1);
    ASSERT_TRUE(created.answer);
    EXPECT_EQ(created.answer->body, "C|/abc|s1");

    const std::string content = gbk("<p>中文</p>");
    auto set = post(session, "/linkwisp/set", setForm("/abc", "s1", content));
    EXPECT_TRUE(set.passed);
    ASSERT_TRUE(set.answer);
    EXPECT_EQ(set.answer->body.substr(0, 14), "N|提交成功");  // pages are UTF-8
    EXPECT_EQ(store.pages().at("/p/abc"), "<p>中文</p>");

    // A wrong set-key is refused with a page, still one answer.
    auto refused = post(session, "/linkwisp/set", setForm("/abc", "nope", "x"));
    EXPECT_TRUE(refused.passed);
    ASSERT_TRUE(refused.answer);
    EXPECT_EQ(refused.answer->body.substr(0, 14), "N|提交失败");

    session.end();
    pt::Report report = session.report();
    for (const auto &breach : report.breaches) ADD_FAILURE() << pt::breachName(breach.kind) << ": " << breach.detail;
    EXPECT_TRUE(report.passed());
}

}  // namespace
}  // namespace raven::test
