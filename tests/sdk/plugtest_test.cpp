// The harness against plug-ins that break the contract one way each, a sound
// one written with the C++ layer, and the C example as it always was.
#include "ravenhost/plugtest.h"
#include "sdk/plugtest/session_state.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <set>

namespace ravenhost::plugtest {
namespace {

using namespace std::chrono_literals;

// PLUGTEST_DIR must be defined at build time as the directory of the test plug-ins, so
// plugin("bad_blocks") gives "<dir>/bad_blocks.so".
std::string plugin(const std::string &name) { return std::string(PLUGTEST_DIR) + "/" + name + ".so"; }

// Builds a request step for the path. Fields left unset keep Request's defaults, and tests change
// headers, body or expectStatus through the returned Step's request member.
Step get(std::string path, bool https = false) {
    Request request;
    request.path = std::move(path);
    request.https = https;
    return requestStep(std::move(request));
}

Step order(std::string line) { return orderStep(std::move(line)); }

// A set drops duplicates, so tests compare which kinds of breach occurred and not how many times
// each one did.
std::set<BreachKind> kinds(const Report &report) {
    std::set<BreachKind> out;
    for (const Breach &b : report.breaches) out.insert(b.kind);
    return out;
}

// Keeps only the text of each console line, in report order, so tests can compare whole sequences
// such as {"read", "pong"}.
std::vector<std::string> contents(const Report &report) {
    std::vector<std::string> out;
    for (const ConsoleLine &line : report.console) out.push_back(line.content);
    return out;
}

// One misbehaving plug-in, the steps that provoke it, and the single breach kind it must produce.
struct BadCase {
    const char *plugin;
    std::vector<Step> steps;
    BreachKind breach;
    // Cases left without a valid answer sit out the bound: a short one.
    // Those answered in the call end when it returns: a long one.
    std::chrono::milliseconds bound = 10s;
};

// Found by gtest through argument lookup, so a failing case is printed as its plug-in name instead
// of as raw bytes.
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.plugin; }

class Misbehaving : public ::testing::TestWithParam<BadCase> {};

TEST_P(Misbehaving, IsFlaggedForItsBreachAlone) {
    const BadCase &c = GetParam();
    Limits limits;
    // Ten seconds by default. Cases that never give a valid answer use 500 ms, so the test waits
    // out only a short bound.
    limits.answerBound = c.bound;
    Report report = run(plugin(c.plugin), c.steps, limits);
    ASSERT_TRUE(report.loaded) << report.loadError;
    // The set must hold exactly the expected kind, so any further kind of breach fails the case.
    EXPECT_EQ(kinds(report), std::set<BreachKind>{c.breach});
    EXPECT_FALSE(report.passed());
    for (const Breach &b : report.breaches) EXPECT_FALSE(b.detail.empty());
}

// Test names come from the plug-in name, so each case is reported by the plug-in it loads.
INSTANTIATE_TEST_SUITE_P(
    Breaches, Misbehaving,
    ::testing::Values(BadCase{"bad_no_http_ask", {get("/t")}, BreachKind::MissingExport},
                      BadCase{"bad_cxx_linkage", {get("/t")}, BreachKind::MissingExport},
                      BadCase{"bad_two_answers", {get("/t")}, BreachKind::TwoAnswers},
                      BadCase{"bad_overlapping", {get("/t/x")}, BreachKind::TwoAnswers},
                      BadCase{"bad_answers_in_end", {get("/t")}, BreachKind::AnswerAfterEnd, 500ms},
                      BadCase{"bad_keeps_request", {get("/t"), order("late")}, BreachKind::AnswerOnEnded, 500ms},
                      BadCase{"bad_bare_lf", {get("/t")}, BreachKind::BadHeaderText},
                      BadCase{"bad_control_byte", {get("/t")}, BreachKind::BadHeaderText},
                      BadCase{"bad_blocks", {get("/t"), order("release")}, BreachKind::Blocked, 500ms},
                      BadCase{"bad_order_blocks", {order("hang"), get("/t/release")}, BreachKind::Blocked, 500ms},
                      BadCase{"bad_auth_url_changes", {get("/t")}, BreachKind::AuthUrlChanged},
                      BadCase{"bad_unknown_id", {get("/t")}, BreachKind::AnswerToUnknown, 500ms},
                      BadCase{"bad_wrong_server", {get("/t", true)}, BreachKind::AnswerWrongServer, 500ms},
                      BadCase{"bad_bad_body", {get("/t")}, BreachKind::BadBody}),
    [](const ::testing::TestParamInfo<BadCase> &param) { return std::string(param.param.plugin); });

TEST(Plugtest, CallsOncePerMatchingFragmentAsTheHostRoutes) {
    // "/t/x" reaches the plug-in through two matching fragments and "/t/y" through one, as the
    // call counts 2 and 1 below show.
    Report report = run(plugin("bad_overlapping"), {get("/t/x"), get("/t/y")});
    ASSERT_EQ(report.requests.size(), 2u);
    EXPECT_EQ(report.requests[0].calls, 2);
    EXPECT_EQ(report.requests[1].calls, 1);
    ASSERT_EQ(report.breaches.size(), 1u);
    // The single breach is tied to the connection of the first request, the one called twice, and
    // not to the second.
    EXPECT_EQ(report.breaches[0].connId, report.requests[0].connId);
}

// The console thread stays held while requests go on, as on the host; once
// the call returns, the plug-in is ended as usual.
TEST(Plugtest, AConsoleCallPastTheBoundHoldsOnlyTheConsoleThread) {
    Limits limits;
    limits.answerBound = 500ms;
    // The console call is made first and hangs; the request after it must still be answered while
    // that call is held.
    Report report = run(plugin("bad_order_blocks"), {order("hang"), get("/t/release")}, limits);
    ASSERT_EQ(report.breaches.size(), 1u);
    // rfind with position 0 is a prefix test: the detail must start with this text.
    EXPECT_EQ(report.breaches[0].detail.rfind("_Event_receiveOrder was still inside", 0), 0u) << report.breaches[0].detail;
    ASSERT_EQ(report.requests.size(), 1u);
    EXPECT_EQ(report.requests[0].outcome, RequestResult::Outcome::Answered);
    // Only "bye." appears, which shows the plug-in was ended once the held call returned.
    EXPECT_EQ(contents(report), std::vector<std::string>{"bye."});
}

// A call that never returns keeps __end__ from being called and the module
// from being released (its code is still running).
TEST(Plugtest, ACallStillInsideAtTheEndLeavesTheModuleLoaded) {
    Limits limits;
    // Both bounds are short so that the stuck call is flagged as Blocked and then, at the end, as
    // StillInside without a long wait.
    limits.answerBound = 100ms;
    limits.endBound = 100ms;
    Report report = run(plugin("bad_stuck"), {get("/t")}, limits);
    EXPECT_EQ(kinds(report), (std::set<BreachKind>{BreachKind::Blocked, BreachKind::StillInside}));
    EXPECT_TRUE(contents(report).empty());  // no "bye.": __end__ never came

    // RTLD_NOLOAD returns a handle only for a module already loaded, so a non-null result proves
    // the session left it mapped. The handle also takes a reference, which the dlclose below gives
    // back.
    void *module = ::dlopen(plugin("bad_stuck").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    // Let the stuck call go, so that its thread ends before the process does.
    auto receiveOrder = reinterpret_cast<PluginReceiveOrderFn>(::dlsym(module, RAVEN_PLUGIN_RECEIVE_ORDER));
    ASSERT_NE(receiveOrder, nullptr);
    // Calls the plug-in's own order entry directly, outside any session, to free the stuck call.
    receiveOrder("release");
    ::dlclose(module);
}

// The host closes a request that is not kept alive when its call returns
// unanswered; an answer later is lost. The bound here is long: the request
// must end at the return, not at the bound.
TEST(Plugtest, ARequestAskingToCloseEndsWhenItsCallReturns) {
    Limits limits;
    // With a 30 s bound the test would take 30 s if the request ended at the bound; ending it at
    // the return keeps the test quick.
    limits.answerBound = 30s;
    Step closing = get("/t");
    // The close token comes second in the list and in mixed case, yet the detail below still
    // reports "Connection: close".
    closing.request.headers = "Host:x\r\nConnection: keep-alive, Close";
    Report report = run(plugin("bad_keeps_request"), {closing, order("late")}, limits);
    ASSERT_EQ(report.breaches.size(), 1u);
    EXPECT_EQ(report.breaches[0].kind, BreachKind::AnswerOnEnded);
    EXPECT_NE(report.breaches[0].detail.find("Connection: close"), std::string::npos) << report.breaches[0].detail;
    ASSERT_EQ(report.requests.size(), 1u);
    // The late answer counts as a breach, not as an answer, so the request stays NoAnswer.
    EXPECT_EQ(report.requests[0].outcome, RequestResult::Outcome::NoAnswer);
}

TEST(Plugtest, ExportsWithoutCLinkageAreNamed) {
    Report report = run(plugin("bad_cxx_linkage"), {get("/t")});
    ASSERT_FALSE(report.breaches.empty());
    EXPECT_NE(report.breaches.front().detail.find("without C linkage"), std::string::npos)
        << report.breaches.front().detail;
}

TEST(Plugtest, SoundPluginWrittenWithTheLayerPasses) {
    // Sent over https so that the echo can report X-Https:1.
    Step echo = get("/sound/echo", true);
    echo.request.method = "POST";
    echo.request.headers = "X-TOKEN:abc\r\nReferer:http://r/";
    // A three-byte body with a NUL in the middle: it must come back whole, which shows the body is
    // carried by its length.
    echo.request.body = std::string("a\0b", 3);
    echo.request.clientAddress = "10.1.2.3";
    Step file = get("/sound/file");
    file.request.headers = "X-File:/srv/page.html";
    Step throws = get("/sound/throw");
    throws.request.expectStatus = 500;
    Step badHeader = get("/sound/badhdr");
    badHeader.request.expectStatus = 500;
    Step missing = get("/elsewhere");
    // expectStatus 0 means no answer is expected; the path matches no fragment, so the request
    // ends NotRouted.
    missing.request.expectStatus = 0;

    Report report = run(plugin("sound_plugin"), {get("/sound/hello"), echo, get("/sound/later"), get("/sound/twice"),
                                                 file, throws, badHeader, order("ping"), missing});
    ASSERT_TRUE(report.loaded) << report.loadError;
    EXPECT_TRUE(report.breaches.empty()) << report.breaches.front().detail;
    EXPECT_TRUE(report.passed());
    EXPECT_EQ(report.authUrl, "/sound/");
    // Eight of the nine steps are requests; order("ping") is a console step. Index 7 is the
    // unrouted one, so only indexes 0 to 6 need an answer.
    ASSERT_EQ(report.requests.size(), 8u);
    for (std::size_t i = 0; i < 7; ++i) ASSERT_TRUE(report.requests[i].answer) << report.requests[i].request.path;

    const Answer &hello = *report.requests[0].answer;
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.reason, "OK");
    EXPECT_EQ(hello.headers, "Content-Type:text/plain");
    EXPECT_EQ(hello.body, "hello");

    const Answer &echoed = *report.requests[1].answer;
    EXPECT_TRUE(echoed.https);
    // The plug-in asks for "x-token" and still sees "abc", sent as "X-TOKEN". The headers appear
    // in the order the plug-in added them.
    EXPECT_EQ(echoed.headers, "X-Method:POST\r\nX-Https:1\r\nX-Client:10.1.2.3\r\nX-Referer:http://r/\r\n"
                              "X-Token-Seen:abc");
    EXPECT_EQ(echoed.body, std::string("a\0b", 3));

    EXPECT_EQ(report.requests[2].answer->status, 202);
    EXPECT_EQ(report.requests[2].answer->body, "later");
    EXPECT_EQ(report.requests[3].answer->body, "first");  // the second send was refused by the layer
    EXPECT_TRUE(report.requests[4].answer->file);
    EXPECT_EQ(report.requests[4].answer->filePath, "/srv/page.html");
    EXPECT_EQ(report.requests[5].answer->reason, "Internal Server Error");
    EXPECT_EQ(report.requests[7].outcome, RequestResult::Outcome::NotRouted);

    std::vector<std::string> lines = contents(report);
    // "sent 10" is the /sound/twice log line: the first send was accepted and the second refused.
    for (const char *expected : {"ready", "sent 10", "exception in _Event_httpAsk: no such thing", "pong", "bye."})
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
        // Only the prefix is fixed; the rest of the message comes from the layer's check on the
        // header value.
        return l.rfind("exception in _Event_httpAsk: header value", 0) == 0;
    }));
    EXPECT_EQ(report.console.back().step, 10);  // "bye." while ending, after the nine steps
}

TEST(Plugtest, CExamplePluginLoadsUnchangedAndPasses) {
    Step echo = get("/example/echo");
    echo.request.method = "POST";
    echo.request.body = "ping";
    echo.request.expectStatus = 200;
    Step unknown = get("/example/nothing");
    unknown.request.expectStatus = 404;
    // EXAMPLE_PLUGIN must be defined at build time as the path of the example plug-in's module.
    Report report = run(EXAMPLE_PLUGIN, {get("/example/hello"), echo, unknown});
    // When there are no breaches, the message falls back to the load error, which explains a
    // failed load.
    EXPECT_TRUE(report.passed()) << (report.breaches.empty() ? report.loadError : report.breaches.front().detail);
    ASSERT_EQ(report.requests.size(), 3u);
    ASSERT_TRUE(report.requests[0].answer && report.requests[1].answer);
    EXPECT_EQ(report.requests[0].answer->body, "hello from Example");
    EXPECT_EQ(report.requests[1].answer->body, "ping");
}

// Three ways for a request to fail without any breach: a wrong status, an answer where silence was
// expected, and a path nothing routes.
TEST(Plugtest, ExpectationsDecideWhetherARequestPassed) {
    Step wrongStatus = get("/sound/hello");
    wrongStatus.request.expectStatus = 404;
    Step expectedSilence = get("/sound/hello");
    expectedSilence.request.expectStatus = 0;
    Report report = run(plugin("sound_plugin"), {wrongStatus, expectedSilence, get("/nowhere")});
    ASSERT_EQ(report.requests.size(), 3u);
    for (const RequestResult &r : report.requests) EXPECT_FALSE(r.passed) << r.request.path;
    EXPECT_TRUE(report.breaches.empty());
    EXPECT_FALSE(report.passed());
}

TEST(Plugtest, KeepsOnlyWhatItsLimitsAllow) {
    Limits limits;
    // textBytes 4 cuts "/sound/" to "/sou", the echo's header text to "X-Me" and "ready" to
    // "read". consoleLines 2 keeps the first two lines.
    limits.bodyBytes = 1000;
    limits.consoleLines = 2;
    limits.textBytes = 4;
    Step big = get("/sound/echo");
    big.request.body = std::string(3000, 'x');
    Report report = run(plugin("sound_plugin"), {big, order("ping"), order("ping")}, limits);
    EXPECT_EQ(report.authUrl, "/sou");
    ASSERT_EQ(report.requests.size(), 1u);
    ASSERT_TRUE(report.requests[0].answer);
    // bodySize keeps the full 3000 bytes even though only the first 1000 are stored.
    EXPECT_EQ(report.requests[0].answer->bodySize, 3000u);
    EXPECT_EQ(report.requests[0].answer->body, std::string(1000, 'x'));
    EXPECT_EQ(report.requests[0].answer->headers, "X-Me");
    EXPECT_EQ(contents(report), (std::vector<std::string>{"read", "pong"}));
    EXPECT_EQ(report.consoleDropped, 2u);  // the second "pong" and "bye."
}

// Only one session may hold a plug-in per process; a second load fails until the first session has
// ended.
TEST(Plugtest, OneSessionAtATime) {
    Session first;
    ASSERT_TRUE(first.load(plugin("sound_plugin")));
    Session second;
    EXPECT_FALSE(second.load(plugin("bad_two_answers")));
    EXPECT_EQ(second.report().loadError, "another plug-in session is open in this process");
    first.end();
    EXPECT_TRUE(second.load(plugin("bad_two_answers")));
}

// A module glibc cannot unload (one with a libstdc++ symbol of "unique"
// binding) would keep its state from one load to the next, here and in the host.
TEST(Plugtest, EndReleasesAPluginWrittenWithTheLayer) {
    Report report = run(plugin("sound_plugin"), {get("/sound/hello"), get("/sound/twice"), get("/sound/later")});
    ASSERT_TRUE(report.passed());
    // A null result from RTLD_NOLOAD means the module is no longer mapped after the session ends.
    EXPECT_EQ(::dlopen(plugin("sound_plugin").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(Plugtest, AFileThatIsNoPluginIsRefused) {
    Session session;
    // Loading fails for this file, and the error names it.
    EXPECT_FALSE(session.load(std::string(PLUGTEST_DIR) + "/none.so"));
    Report report = session.report();
    EXPECT_FALSE(report.loaded);
    EXPECT_NE(report.loadError.find("none.so"), std::string::npos) << report.loadError;
}

struct TextCase {
    const char *text;
    const char *fault;
};

// Offsets count from 0. For "A:1\nB:2" the LF is byte 3, and a CR with no LF after it, even at the
// very end, is a lone CR. Tab is allowed, and 0x7F counts as a control byte.
TEST(HeaderTextFault, NamesTheFirstFault) {
    const TextCase cases[] = {
        {"A:1\r\nB:2", ""},
        {"A:\t1", ""},
        {"A:1\nB:2", "a bare LF at byte 3"},
        {"\nA:1", "a bare LF at byte 0"},
        {"A:1\r", "a lone CR at byte 3"},
        {"A:1\rB:2", "a lone CR at byte 3"},
        {"A:\x1b[31m", "a control byte 0x1B at byte 2"},
        {"A:\x7f", "a control byte 0x7F at byte 2"},
    };
    // An empty expected fault means headerTextFault found nothing wrong with the text.
    for (const TextCase &c : cases) EXPECT_EQ(headerTextFault(c.text), c.fault) << c.text;
}

}  // namespace
}  // namespace ravenhost::plugtest
