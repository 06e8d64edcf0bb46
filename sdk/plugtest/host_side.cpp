// The host's services as the harness plays them: each takes hostMutex, finds
// the open session and records what the plug-in asked for, with the checks
// the contract sets. A call with no session open (a plug-in thread outliving
// its session) is dropped.
#include "sdk/plugtest/session_state.h"

#include <cstdio>

namespace ravenhost::plugtest {
namespace {

// Building the string_view finds the text's full length first, so a long text is scanned to its
// end even though only most bytes are kept.
std::string bounded(const char *text, std::size_t most) {
    if (!text) return {};
    std::string_view view(text);
    return std::string(view.substr(0, most));
}

void breach(SessionState &s, BreachKind kind, intptr_t connId, std::string detail) {
    s.report.breaches.push_back({kind, connId, std::move(detail)});
}

std::string idText(intptr_t connId) { return "id " + std::to_string(connId); }

// Checks an answer against the request it names and keeps it when it is the
// first for that request. Under hostMutex.
void take(SessionState &s, intptr_t connId, int32_t isHttps, Answer answer) {
    // This check comes before the phase and id checks, so a bad header text is noted even when the
    // answer is then refused for another reason.
    if (std::string fault = headerTextFault(answer.headers); !fault.empty())
        breach(s, BreachKind::BadHeaderText, connId, "the header text of the answer to " + idText(connId) + " holds " + fault + ".");
    if (s.phase == Phase::Ending) {
        breach(s, BreachKind::AnswerAfterEnd, connId, "an answer to " + idText(connId) + " came once the plug-in was being ended.");
        return;
    }
    auto found = s.requests.find(connId);
    if (found == s.requests.end()) {
        breach(s, BreachKind::AnswerToUnknown, connId, "an answer to " + idText(connId) + ", which no request had.");
        return;
    }
    Pending &p = *found->second;
    // Returns before counting, so a later answer that names the right server still counts as the
    // first.
    if ((isHttps != 0) != p.https) {  // the host looks on the other server and finds nothing
        breach(s, BreachKind::AnswerWrongServer, connId,
               "the answer to " + idText(connId) + " names the " + (isHttps ? "HTTPS" : "HTTP") +
                   " server; the request came on the other.");
        return;
    }
    // Every answer that gets this far is counted, late ones included, so an answer after a late
    // one is TwoAnswers. An answer is kept only if it is the first and its request has not ended.
    if (++p.answers > 1)
        breach(s, BreachKind::TwoAnswers, connId, "a second answer to " + idText(connId) + ".");
    else if (p.ended && p.closes)
        breach(s, BreachKind::AnswerOnEnded, connId,
               "an answer to " + idText(connId) +
                   " came after its call returned; it asked Connection: close, so the host had closed it.");
    else if (p.ended)
        breach(s, BreachKind::AnswerOnEnded, connId,
               "an answer to " + idText(connId) + " came after the harness stopped waiting for it.");
    else
        p.answer = std::move(answer);
    // Reached by every answer that passes the server check, kept or refused, so a waiter on
    // changed can check again.
    s.changed.notify_all();
}

}  // namespace

// A function-local static gives one mutex for the whole process, built on first use, shared by
// every service and every session.
std::mutex &hostMutex() {
    static std::mutex mutex;
    return mutex;
}

// Returns a reference so that the session can set and clear the single open state. The services
// treat null as no session open.
SessionState *&openState() {
    static SessionState *state = nullptr;
    return state;
}

// Reports only the first fault, with its offset. For example, "A:b\nC:d" gives "a bare LF at byte
// 3", and an empty result means no fault.
std::string headerTextFault(std::string_view text) {
    char where[64];
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        const char *what = nullptr;
        if (c == '\n' && (i == 0 || text[i - 1] != '\r'))
            what = "a bare LF";
        else if (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))
            what = "a lone CR";
        else if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) {
            std::snprintf(where, sizeof where, "a control byte 0x%02X at byte %zu", c, i);
            return where;
        }
        if (what) {
            std::snprintf(where, sizeof where, "%s at byte %zu", what, i);
            return where;
        }
    }
    return {};
}

void harnessLog(const char *category, const char *content, const char *colour, int32_t debugOnly) {
    std::lock_guard lock(hostMutex());
    SessionState *s = openState();
    if (!s) return;
    // Once consoleLines lines are kept, further lines are only counted.
    if (s->report.console.size() >= s->limits.consoleLines) {
        ++s->report.consoleDropped;
        return;
    }
    std::size_t most = s->limits.textBytes;
    s->report.console.push_back(
        {s->step, bounded(category, most), bounded(content, most), bounded(colour, most), debugOnly == 1});
}

void harnessSendResponse(int32_t isHttps, intptr_t connId, int32_t status, const char *reason, const char *headers,
                         const void *body, intptr_t bodyLen) {
    std::lock_guard lock(hostMutex());
    SessionState *s = openState();
    if (!s) return;
    std::size_t most = s->limits.textBytes;
    Answer answer{false, isHttps != 0, status, bounded(reason, most), bounded(headers, most), {}, 0, {}};
    // A null body with length 0 passes. After a breach the answer still goes to take, with an
    // empty body and bodySize 0.
    if (bodyLen < 0 || (!body && bodyLen > 0)) {
        breach(*s, BreachKind::BadBody, connId,
               "the answer to " + idText(connId) + " gives " + (body ? "a body" : "no body") + " of length " +
                   std::to_string(bodyLen) + ".");
    } else if (body) {
        answer.bodySize = static_cast<std::size_t>(bodyLen);
        // bodySize keeps the length as given. A 3 MiB body under the default limit keeps 1048576
        // bytes and records 3145728.
        answer.body.assign(static_cast<const char *>(body), std::min(answer.bodySize, s->limits.bodyBytes));
    }
    take(*s, connId, isHttps, std::move(answer));
}

void harnessSendFile(int32_t isHttps, intptr_t connId, int32_t status, const char *reason, const char *headers,
                     const char *filePath) {
    std::lock_guard lock(hostMutex());
    SessionState *s = openState();
    if (!s) return;
    std::size_t most = s->limits.textBytes;
    take(*s, connId, isHttps,
         Answer{true, isHttps != 0, status, bounded(reason, most), bounded(headers, most), {}, 0, bounded(filePath, most)});
}

namespace {

// These accept their arguments and do nothing with them.
intptr_t declareMetric(const char *, const char *, const char *, int32_t) { return 1; }
void addMetric(intptr_t, double) {}
void secretFields(const char *) {}

}  // namespace

const RavenHostExtras *harnessExtras() {
    // Figures and secret names have no effect without a host; the calls are taken.
    static const RavenHostExtras extras{sizeof(RavenHostExtras), 2, declareMetric, addMetric, secretFields};
    return &extras;
}

}  // namespace ravenhost::plugtest
