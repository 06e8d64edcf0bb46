/*
 * Plays the host for one plug-in module under test. load opens it with dlopen, finds its exports
 * by their C names, then calls extras, __init__ and _GetAuthUrl on a console thread and marks the
 * session running. request routes a path against the auth url's comma-separated fragments and
 * calls _Event_httpAsk on a thread of its own. Meanwhile it waits on the shared Pending, under
 * hostMutex, for an answer, a return or the bound. Orders go through the console thread, and end
 * waits for every call, calls __end__ and unloads. Breaches and per-request outcomes collect in
 * the report, which run returns after driving a list of steps.
 */
#include "sdk/plugtest/session_state.h"

#include "sdk/plugtest/console_thread.h"

#include "ravenhost/request.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <functional>

namespace ravenhost::plugtest {
namespace {

// Each export, and its name when a C++ compiler exported it without
// extern "C" (the Itanium mangling of the contract's own signature).
struct ExportName {
    const char *name;
    const char *mangled;
};
// The mangled text is looked up only to explain why the C name is absent; it is never called.
constexpr ExportName kHostExtras{RAVEN_PLUGIN_HOST_EXTRAS, "_Z14__hostExtras__PK15RavenHostExtras"};
constexpr ExportName kInit{RAVEN_PLUGIN_INIT, "_Z8__init__PFvPKcS0_S0_iEPFviliS0_S0_PKvlEPFviliS0_S0_S0_E"};
constexpr ExportName kGetAuthUrl{RAVEN_PLUGIN_GET_AUTH_URL, "_Z11_GetAuthUrlv"};
constexpr ExportName kHttpAsk{RAVEN_PLUGIN_HTTP_ASK, "_Z14_Event_httpAskilPKcS0_S0_S0_S0_PKvl"};
constexpr ExportName kReceiveOrder{RAVEN_PLUGIN_RECEIVE_ORDER, "_Z19_Event_receiveOrderPKc"};
constexpr ExportName kOpenWindow{RAVEN_PLUGIN_OPEN_WINDOW, "_Z14__openWindow__v"};
constexpr ExportName kReload{RAVEN_PLUGIN_RELOAD, "_Z10__reLoad__v"};
constexpr ExportName kEnd{RAVEN_PLUGIN_END, "_Z7__end__v"};

// Every caller holds hostMutex here, since the report is among the state it guards.
void breach(SessionState &s, BreachKind kind, intptr_t connId, std::string detail) {
    s.report.breaches.push_back({kind, connId, std::move(detail)});
}

// The host's routing: the auth url split at every ','; a trailing ',' adds
// no fragment; an empty fragment occurs in every non-empty path.
int matchingFragments(std::string_view authUrl, std::string_view path) {
    int calls = 0;
    std::size_t start = 0;
    // A trailing ',' sets start to authUrl.size(), so the loop stops without an extra empty
    // fragment; an empty authUrl gives 0 calls.
    while (start < authUrl.size()) {
        std::size_t comma = authUrl.find(',', start);
        std::size_t end = comma == std::string_view::npos ? authUrl.size() : comma;
        std::string_view fragment = authUrl.substr(start, end - start);
        // Example: authUrl ",/api,/v2" with path "/api/v2/x": the empty fragment counts, "/api"
        // and "/v2" are both found, so 3 calls.
        if (fragment.empty() ? !path.empty() : path.find(fragment) != std::string_view::npos) ++calls;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return calls;
}

// A null text gives an empty url; otherwise at most `most` bytes are kept, e.g. "/api/x" with most
// 4 gives "/api".
std::string authUrlOf(PluginGetAuthUrlFn getAuthUrl, std::size_t most) {
    const char *text = getAuthUrl();  // the plug-in's text: copied at once
    return text ? std::string(std::string_view(text).substr(0, most)) : std::string();
}

// The request's texts, owned by the call that hands them over.
struct CallTexts {
    std::string ip, method, path, referer, headers, body;
};

// A call on the console thread. False when it was not made (a call from
// before still holds the thread) or did not return within the bound; the
// latter is a breach.
bool onConsole(SessionState &s, const char *what, std::function<void()> call, std::chrono::milliseconds bound) {
    // The call runs without hostMutex held; the lock is taken below only to record the breach.
    switch (s.console->run(std::move(call), bound)) {
    case ConsoleThread::Result::Returned:
        return true;
    case ConsoleThread::Result::Busy:
        return false;
    case ConsoleThread::Result::PastBound:
        break;
    }
    std::lock_guard lock(hostMutex());
    breach(s, BreachKind::Blocked, 0,
           std::string(what) + " was still inside after " + std::to_string(bound.count()) +
               " ms: it holds the console thread.");
    return false;
}

// True when the request's Connection header lists "close".
bool asksToClose(std::string_view headers) {
    std::string_view value = headerValue(headers, "Connection").value_or("");
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        // Each comma-separated token is trimmed of spaces and compared without case, so
        // "keep-alive, Close" asks to close.
        std::string_view token = value.substr(0, comma);
        while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
        while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
        if (token.size() == 5 && std::equal(token.begin(), token.end(), "close", [](char a, char b) {
                // Only the header's letters are lowered; the literal "close" is lower case
                // already.
                return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
            }))
            return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// No expected status means an answer is required; an expected 0 means no answer or no routing at
// all; otherwise the low 16 bits of the answered status must match, e.g. 0x100C8 & 0xFFFF = 200.
bool meetsExpectation(const RequestResult &r) {
    using O = RequestResult::Outcome;
    if (!r.request.expectStatus) return r.outcome == O::Answered;
    if (*r.request.expectStatus == 0) return r.outcome == O::NoAnswer || r.outcome == O::NotRouted;
    return r.outcome == O::Answered && (r.answer->status & 0xFFFF) == *r.request.expectStatus;
}

}  // namespace

// Each value's name as it appears in the report; "unknown" only for a value outside the enum.
std::string_view breachName(BreachKind kind) {
    switch (kind) {
    case BreachKind::MissingExport: return "missing-export";
    case BreachKind::TwoAnswers: return "two-answers";
    case BreachKind::AnswerAfterEnd: return "answer-after-end";
    case BreachKind::AnswerOnEnded: return "answer-on-ended-request";
    case BreachKind::AnswerToUnknown: return "answer-to-unknown-request";
    case BreachKind::AnswerWrongServer: return "answer-on-wrong-server";
    case BreachKind::BadHeaderText: return "bad-header-text";
    case BreachKind::BadBody: return "bad-body";
    case BreachKind::Blocked: return "blocked";
    case BreachKind::StillInside: return "still-inside-at-end";
    case BreachKind::AuthUrlChanged: return "auth-url-changed";
    }
    return "unknown";
}

std::string_view outcomeName(RequestResult::Outcome outcome) {
    switch (outcome) {
    case RequestResult::Outcome::Answered: return "answered";
    case RequestResult::Outcome::NoAnswer: return "no-answer";
    case RequestResult::Outcome::Blocked: return "blocked";
    case RequestResult::Outcome::NotRouted: return "not-routed";
    }
    return "unknown";
}

// A loaded module with no breaches passes even with no requests, since all_of is true on an empty
// list.
bool Report::passed() const {
    return loaded && breaches.empty() &&
           std::all_of(requests.begin(), requests.end(), [](const RequestResult &r) { return r.passed; });
}

Step requestStep(Request request) { return Step{Step::Kind::Request, std::move(request), {}}; }

Step orderStep(std::string line) { return Step{Step::Kind::Order, {}, std::move(line)}; }

// The state is shared so that request threads, each holding a copy of the pointer, keep it alive
// past the Session.
Session::Session(Limits limits) : state_(std::make_shared<SessionState>(limits)) {}

// end returns at once when no module is open, so this is harmless after an explicit end or a
// failed load.
Session::~Session() { end(); }

bool Session::load(const std::string &path) {
    SessionState &s = *state_;
    {
        std::lock_guard lock(hostMutex());
        // One plug-in per session: a second load is refused even after end has cleared the module,
        // because loaded stays true.
        if (s.module || s.report.loaded) {
            s.report.loadError = "this session has loaded a plug-in already";
            return false;
        }
        // The harness services reach the state only through openState, so only one session may be
        // open in the process.
        if (openState()) {
            s.report.loadError = "another plug-in session is open in this process";
            return false;
        }
        openState() = &s;  // taken now, so that two sessions cannot both pass
    }
    // RTLD_NOW makes unresolved symbols fail here rather than at the first call; RTLD_LOCAL keeps
    // the module's symbols from later lookups.
    s.module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!s.module) {
        const char *error = ::dlerror();
        std::lock_guard lock(hostMutex());
        s.report.loadError = error ? error : "the module does not load";
        // The slot taken above is given back so another session can load.
        openState() = nullptr;
        return false;
    }
    // A missing export found only under its mangled name is reported here and put in
    // flaggedExports, so request and order do not report it a second time.
    auto lookUp = [&](const ExportName &e) {
        void *symbol = ::dlsym(s.module, e.name);
        if (!symbol && ::dlsym(s.module, e.mangled)) {
            std::lock_guard lock(hostMutex());
            breach(s, BreachKind::MissingExport, 0,
                   std::string(e.name) + " is exported without C linkage (as " + e.mangled + "): the host cannot find it.");
            s.flaggedExports.insert(e.name);
        }
        return symbol;
    };
    Exports &x = s.exports;
    x.hostExtras = reinterpret_cast<PluginHostExtrasFn>(lookUp(kHostExtras));
    x.init = reinterpret_cast<PluginInitFn>(lookUp(kInit));
    x.getAuthUrl = reinterpret_cast<PluginGetAuthUrlFn>(lookUp(kGetAuthUrl));
    x.httpAsk = reinterpret_cast<PluginHttpAskFn>(lookUp(kHttpAsk));
    x.receiveOrder = reinterpret_cast<PluginReceiveOrderFn>(lookUp(kReceiveOrder));
    x.openWindow = reinterpret_cast<PluginVoidFn>(lookUp(kOpenWindow));
    x.reload = reinterpret_cast<PluginVoidFn>(lookUp(kReload));
    x.end = reinterpret_cast<PluginVoidFn>(lookUp(kEnd));

    {
        std::lock_guard lock(hostMutex());
        // loaded is set before the plug-in is called, so a load whose calls block still returns
        // true.
        s.report.loaded = true;
    }
    // The host's order: extras, __init__, _GetAuthUrl. What a call leaves
    // is shared with it: one past its bound may still write it later.
    s.console = std::make_unique<ConsoleThread>();
    std::chrono::milliseconds bound = s.limits.answerBound;
    auto authUrl = std::make_shared<std::string>();
    std::size_t most = s.limits.textBytes;
    // The chain stops at the first call that does not return in time, so later calls are skipped;
    // an absent export is skipped without stopping it.
    bool ready = (!x.hostExtras || onConsole(s, kHostExtras.name, [x] { x.hostExtras(harnessExtras()); }, bound)) &&
                 (!x.init || onConsole(s, kInit.name, [x] { x.init(harnessLog, harnessSendResponse, harnessSendFile); },
                                       bound)) &&
                 (!x.getAuthUrl ||
                  onConsole(s, kGetAuthUrl.name, [x, authUrl, most] { *authUrl = authUrlOf(x.getAuthUrl, most); }, bound));
    std::lock_guard lock(hostMutex());
    // Without every call done, the report's auth url stays empty, so no request is routed to
    // httpAsk.
    if (ready) s.report.authUrl = *authUrl;
    // Running even when not ready, so requests are still recorded with their outcomes.
    s.phase = Phase::Running;
    return true;
}

RequestResult Session::request(const Request &request) {
    SessionState &s = *state_;
    RequestResult result;
    result.request = request;
    std::unique_lock lock(hostMutex());
    // Outside Running, the result gets no step or id and is not added to the report.
    if (s.phase != Phase::Running) {
        result.passed = meetsExpectation(result);
        return result;
    }
    result.step = ++s.step;
    result.connId = s.nextId++;
    struct Needed {
        const char *name;
        bool present;
        const char *without;
    };
    // insert(...).second is true only the first time, so each missing export is reported once per
    // session.
    for (const Needed &n : {Needed{kInit.name, s.exports.init != nullptr, "gets no services to answer with"},
                            Needed{kGetAuthUrl.name, s.exports.getAuthUrl != nullptr, "never receives a request"},
                            Needed{kHttpAsk.name, s.exports.httpAsk != nullptr, "never receives a request"}})
        if (!n.present && s.flaggedExports.insert(n.name).second)
            breach(s, BreachKind::MissingExport, 0, std::string("no ") + n.name + ": the plug-in " + n.without + ".");
    // Zero calls when httpAsk is missing or no fragment matches; the result keeps its default
    // outcome and is recorded without calling the plug-in.
    result.calls = s.exports.httpAsk ? matchingFragments(s.report.authUrl, request.path) : 0;
    if (result.calls == 0) {
        result.passed = meetsExpectation(result);
        s.report.requests.push_back(result);
        return result;
    }

    auto pending = std::make_shared<Pending>();
    pending->connId = result.connId;
    pending->https = request.https;
    pending->closes = asksToClose(request.headers);
    // Registered under its id so that answers given to that id find this Pending.
    s.requests[result.connId] = pending;
    // The texts are copied into shared ownership so that the thread still has them after this call
    // returns on the bound.
    auto texts = std::make_shared<CallTexts>(CallTexts{
        request.clientAddress, request.method, request.path,
        std::string(headerValue(request.headers, "Referer").value_or("")), request.headers, request.body});
    // Released before the thread starts and during the calls, so the plug-in's answers can take
    // hostMutex.
    lock.unlock();

    // A request thread of its own, as the host's pool would give it: one
    // call per matching fragment, in order, then the mark that it returned.
    auto state = state_;
    PluginHttpAskFn httpAsk = s.exports.httpAsk;
    int32_t isHttps = request.https ? 1 : 0;
    int calls = result.calls;
    // Every capture is by value or shared_ptr, so a thread that is still inside when the session
    // ends can be detached.
    std::thread thread([state, pending, texts, httpAsk, isHttps, calls] {
        const CallTexts &t = *texts;
        // An empty body is passed as null with length 0.
        const void *body = t.body.empty() ? nullptr : t.body.data();
        for (int i = 0; i < calls; ++i)
            httpAsk(isHttps, pending->connId, t.ip.c_str(), t.method.c_str(), t.path.c_str(), t.referer.c_str(),
                    t.headers.c_str(), body, static_cast<intptr_t>(t.body.size()));
        std::lock_guard done(hostMutex());
        pending->returned = true;
        if (pending->closes) pending->ended = true;  // the host closes it now
        state->changed.notify_all();
    });
    s.workers.push_back({std::move(thread), pending});

    // Until the calls returned with an answer given, or the bound.
    lock.lock();
    // Waits until the calls returned with an answer, or, for a closing request, until they
    // returned at all; otherwise up to answerBound.
    s.changed.wait_for(lock, s.limits.answerBound,
                       [&] { return pending->returned && (pending->answers > 0 || pending->closes); });
    // Marked whatever the wait's outcome, so the Pending shows the harness no longer waits for an
    // answer.
    pending->ended = true;
    // An answer counts even when the calls have not returned yet.
    if (pending->answer) {
        result.outcome = RequestResult::Outcome::Answered;
        result.answer = pending->answer;
    } else if (pending->returned) {
        result.outcome = RequestResult::Outcome::NoAnswer;
    } else {
        // Neither answered nor returned within the bound: the thread is left running and the
        // request is a breach.
        result.outcome = RequestResult::Outcome::Blocked;
        breach(s, BreachKind::Blocked, result.connId,
               "_Event_httpAsk for id " + std::to_string(result.connId) + " was still inside after " +
                   std::to_string(s.limits.answerBound.count()) + " ms and had answered nothing.");
    }
    result.passed = meetsExpectation(result);
    s.report.requests.push_back(result);
    lock.unlock();

    // The host copies the auth url once; a text that moves shows a plug-in
    // whose routing is not what it believes.
    if (PluginGetAuthUrlFn getAuthUrl = s.exports.getAuthUrl) {
        auto again = std::make_shared<std::string>();
        std::size_t most = s.limits.textBytes;
        if (!onConsole(s, kGetAuthUrl.name, [getAuthUrl, again, most] { *again = authUrlOf(getAuthUrl, most); },
                       s.limits.answerBound))
            return result;
        lock.lock();
        // authUrlChanged limits this breach to one report per session.
        if (*again != s.report.authUrl && !s.authUrlChanged) {
            s.authUrlChanged = true;
            breach(s, BreachKind::AuthUrlChanged, 0,
                   "_GetAuthUrl gave \"" + s.report.authUrl + "\" at load and \"" + *again + "\" later.");
        }
    }
    return result;
}

void Session::order(const std::string &line) {
    SessionState &s = *state_;
    {
        std::lock_guard lock(hostMutex());
        // Orders outside Running are dropped without a step.
        if (s.phase != Phase::Running) return;
        ++s.step;
        // With no receiveOrder, the line is dropped; the missing export is reported once.
        if (!s.exports.receiveOrder) {
            if (s.flaggedExports.insert(kReceiveOrder.name).second)
                breach(s, BreachKind::MissingExport, 0, "no _Event_receiveOrder: console lines never reach the plug-in.");
            return;
        }
    }
    PluginReceiveOrderFn receiveOrder = s.exports.receiveOrder;
    // The line is captured by copy, so a call still running past its bound keeps a valid string.
    onConsole(s, kReceiveOrder.name, [receiveOrder, line] { receiveOrder(line.c_str()); }, s.limits.answerBound);
}

void Session::end() {
    SessionState &s = *state_;
    // No module means no load or an earlier end; module is cleared below, so a second end does
    // nothing.
    if (!s.module) return;
    std::unique_lock lock(hostMutex());
    // Up to endBound for every request thread to return, then up to endBound again for the console
    // thread, so end can take twice endBound.
    bool idle = s.changed.wait_for(lock, s.limits.endBound, [&] {
        return std::all_of(s.workers.begin(), s.workers.end(),
                           [](const SessionState::Worker &w) { return w.pending->returned; });
    });
    lock.unlock();
    idle = s.console->waitIdle(s.limits.endBound) && idle;
    lock.lock();
    ++s.step;
    // Ending makes request and order refuse further work.
    s.phase = Phase::Ending;
    if (!idle)
        breach(s, BreachKind::StillInside, 0,
               "a call was still inside the plug-in at its end: __end__ not called, the module stays loaded.");
    lock.unlock();

    // Threads that returned are joined; the rest are detached and keep their own shared state.
    for (SessionState::Worker &w : s.workers) {
        lock.lock();
        bool returned = w.pending->returned;
        lock.unlock();
        if (returned)
            w.thread.join();
        else
            w.thread.detach();  // holds its own references to what it uses
    }
    s.workers.clear();
    // __end__ is called and the module closed only when nothing was inside. If __end__ itself
    // overruns, the module stays loaded.
    if (idle) {
        PluginVoidFn endFn = s.exports.end;
        if (!endFn || onConsole(s, kEnd.name, [endFn] { endFn(); }, s.limits.endBound)) ::dlclose(s.module);
    }
    s.console.reset();  // a thread still inside is left to finish
    s.module = nullptr;
    lock.lock();
    // Frees the process-wide slot for another session.
    openState() = nullptr;
}

// A copy taken under the lock, since request threads may still write the report.
Report Session::report() const {
    std::lock_guard lock(hostMutex());
    return state_->report;
}

// A load failure skips the steps and end; the report then carries loadError.
Report run(const std::string &path, const std::vector<Step> &steps, Limits limits) {
    Session session(limits);
    if (session.load(path)) {
        for (const Step &step : steps) {
            if (step.kind == Step::Kind::Order)
                session.order(step.line);
            else
                session.request(step.request);
        }
        session.end();
    }
    return session.report();
}

}  // namespace ravenhost::plugtest
