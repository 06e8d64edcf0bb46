// ravenhost::plugtest: loads a plug-in shared object in this process, as the
// host does (dlopen, the same exports, the same calling order), plays the
// host's services to it without sockets, and notes every breach of the
// plug-in contract. Usable from any test framework:
//
//   ravenhost::plugtest::Session session;
//   ASSERT_TRUE(session.load("build/Hello.so"));
//   auto result = session.request({"GET", "/hello/x"});
//   EXPECT_EQ(result.answer->status, 200);
//   session.end();
//   EXPECT_TRUE(session.report().breaches.empty());
//
// The host's services are plain C functions without a context, so one
// session at a time may be open in a process; a second load() while one is
// open fails. A Session is driven from one thread (it plays the console and
// the request threads itself, and a console thread for every other call);
// the plug-in may call the services from any.
#ifndef RAVENHOST_PLUGTEST_H
#define RAVENHOST_PLUGTEST_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravenhost::plugtest {

// One request as the host would route it.
struct Request {
    std::string method = "GET";  // the host routes only GET and POST
    std::string path = "/";      // without query string
    // "Name:value" lines joined by CR LF; Referer is taken from it. With
    // "Connection: close" the request ends when its calls return, as the host
    // closes such a request then: answer it during the call.
    std::string headers;
    std::string body;            // any bytes; empty: no body (null, 0)
    bool https = false;
    std::string clientAddress = "127.0.0.1";
    // nullopt: any answer passes; 0: the request must stay unanswered;
    // otherwise the status the answer must have.
    std::optional<int> expectStatus;
};

// A step of a run: a request, or a console line for _Event_receiveOrder.
struct Step {
    enum class Kind { Request, Order };
    Kind kind = Kind::Request;
    Request request;
    std::string line;
};

Step requestStep(Request request);
Step orderStep(std::string line);

// What the harness noted against the contract.
enum class BreachKind {
    MissingExport,       // an export the run needs is absent (or exported without C linkage)
    TwoAnswers,          // a second answer to one request
    AnswerAfterEnd,      // an answer during or after __end__
    AnswerOnEnded,       // an answer to a request that had ended: unanswered past the bound, or closed when its call returned
    AnswerToUnknown,     // an answer to an id the harness never gave out
    AnswerWrongServer,   // isHttps of the answer is not the request's
    BadHeaderText,       // a bare LF, a lone CR or a control byte in the answer's header text
    BadBody,             // a null body with a length, or a negative length
    Blocked,             // _Event_httpAsk still inside after the bound, nothing answered; any other call past the bound
    StillInside,         // a call still inside when the plug-in was to be ended
    AuthUrlChanged,      // _GetAuthUrl gave another text on a later call
};
std::string_view breachName(BreachKind kind);  // "two-answers", ...

struct Breach {
    BreachKind kind;
    intptr_t connId = 0;  // the request it concerns; 0 for none
    std::string detail;   // a short English sentence
};

// One answer as the plug-in sent it; texts copied, bytes bounded.
struct Answer {
    bool file = false;       // hostSendFile
    bool https = false;
    int32_t status = 0;      // as given (the host uses its low 16 bits)
    std::string reason;
    std::string headers;     // as given, up to Limits::textBytes
    std::string body;        // the first Limits::bodyBytes bytes
    std::size_t bodySize = 0;  // as the plug-in gave it
    std::string filePath;    // for a file
};

struct RequestResult {
    enum class Outcome {
        Answered,   // an answer came within the bound
        NoAnswer,   // the call returned and no answer came within the bound
        Blocked,    // the call was still inside at the bound and nothing answered
        NotRouted,  // no fragment of the auth url occurs in the path: the host would not call
    };
    Request request;
    int step = 0;  // its place in the run, from 1 (orders count too)
    intptr_t connId = 0;
    int calls = 0;  // one per matching fragment, as the host makes them
    Outcome outcome = Outcome::NotRouted;
    std::optional<Answer> answer;  // the first one
    bool passed = false;           // the outcome meets the expectation
};
std::string_view outcomeName(RequestResult::Outcome outcome);  // "answered", ...

struct ConsoleLine {
    int step = 0;  // 0 while loading, N during step N (from 1), steps + 1 while ending
    std::string category, content, colour;
    bool debugOnly = false;
};

struct Report {
    bool loaded = false;
    std::string loadError;  // why load() failed
    std::string authUrl;    // as copied at load
    std::vector<RequestResult> requests;
    std::vector<ConsoleLine> console;
    std::size_t consoleDropped = 0;  // lines past Limits::consoleLines
    std::vector<Breach> breaches;
    // Loaded, no breach, every request as expected.
    bool passed() const;
};

// What one run may take of this process.
struct Limits {
    // How long a request may go unanswered: past it, a call still inside is
    // Blocked, a returned one NoAnswer, and the request ends. Also how long
    // any other call may take (they all run on one console thread, which a
    // call past its bound holds: later console calls are not made).
    std::chrono::milliseconds answerBound{2000};
    // How long end() waits for calls still inside before __end__, and for __end__.
    std::chrono::milliseconds endBound{2000};
    std::size_t bodyBytes = 1 << 20;        // kept of each answer body
    std::size_t textBytes = 64 * 1024;      // kept of each text (header text, console line, path)
    std::size_t consoleLines = 10000;       // kept in the report
};

struct SessionState;  // what the session shares with the host services it plays

class Session {
public:
    explicit Session(Limits limits = {});
    ~Session();  // ends the plug-in if end() was not called
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // dlopen and look-up, then __hostExtras__, __init__, _GetAuthUrl, as the
    // host does. False (with Report::loadError) when the file does not load
    // or another session is open.
    bool load(const std::string &path);
    // Routes the request as the host would, waits for its answer (at most
    // answerBound), and asks _GetAuthUrl again to compare.
    RequestResult request(const Request &request);
    // _Event_receiveOrder with the line, on the console thread.
    void order(const std::string &line);
    // Waits for calls still inside (at most endBound), then __end__ and
    // dlclose. A call still inside leaves __end__ uncalled and the module
    // loaded (its code may still run).
    void end();

    // A copy: the plug-in's threads may still add to it.
    Report report() const;

private:
    std::shared_ptr<SessionState> state_;
};

// load, the steps, end: the whole run as one report.
Report run(const std::string &path, const std::vector<Step> &steps, Limits limits = {});

}  // namespace ravenhost::plugtest

#endif  // RAVENHOST_PLUGTEST_H
