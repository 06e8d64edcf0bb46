// What a plugtest session shares with the host services it plays: the open
// session's state, reached through one process-wide slot because the
// services are C functions without a context.
//
// One mutex (hostMutex) guards the slot and everything in the State that the
// plug-in's threads reach: the report, the requests, the phase, the step.
// The session's own thread alone writes module and exports, before the slot
// is filled and after it is emptied.
#pragma once

#include "ravenhost/plugtest.h"
#include "ravenhost/raven_plugin.h"
#include "sdk/plugtest/console_thread.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ravenhost::plugtest {

// One routed request between its call and the end of the session.
struct Pending {
    intptr_t connId = 0;
    bool https = false;
    bool returned = false;  // every call for it has returned
    bool closes = false;    // it asked "Connection: close": it ends when its calls return
    bool ended = false;     // the harness stopped waiting for its answer
    int answers = 0;        // every answer given to its id, refused ones included
    std::optional<Answer> answer;
};

enum class Phase { Loading, Running, Ending };

struct Exports {
    PluginHostExtrasFn hostExtras = nullptr;
    PluginInitFn init = nullptr;
    PluginGetAuthUrlFn getAuthUrl = nullptr;
    PluginHttpAskFn httpAsk = nullptr;
    PluginReceiveOrderFn receiveOrder = nullptr;
    PluginVoidFn openWindow = nullptr;
    PluginVoidFn reload = nullptr;
    PluginVoidFn end = nullptr;
};

struct SessionState {
    explicit SessionState(Limits l) : limits(l) {}

    const Limits limits;
    void *module = nullptr;  // session thread
    Exports exports;         // session thread
    std::set<std::string> flaggedExports;  // session thread: each missing one told once
    struct Worker {
        std::thread thread;
        std::shared_ptr<Pending> pending;
    };
    std::vector<Worker> workers;  // session thread
    std::unique_ptr<ConsoleThread> console;  // session thread: runs every call but _Event_httpAsk

    // Under hostMutex():
    Report report;
    std::map<intptr_t, std::shared_ptr<Pending>> requests;
    intptr_t nextId = 1;
    int step = 0;
    Phase phase = Phase::Loading;
    bool authUrlChanged = false;  // told once
    std::condition_variable changed;  // an answer came, or a call returned
};

std::mutex &hostMutex();
// The open session's state, or nullptr; under hostMutex().
SessionState *&openState();

// The host's services as this harness plays them, and its extras table.
void harnessLog(const char *category, const char *content, const char *colour, int32_t debugOnly);
void harnessSendResponse(int32_t isHttps, intptr_t connId, int32_t status, const char *reason, const char *headers,
                         const void *body, intptr_t bodyLen);
void harnessSendFile(int32_t isHttps, intptr_t connId, int32_t status, const char *reason, const char *headers,
                     const char *filePath);
const RavenHostExtras *harnessExtras();

// Empty when the header text a plug-in answers with could travel as it is;
// otherwise what is wrong with it ("a bare LF at byte 7").
std::string headerTextFault(std::string_view text);

}  // namespace ravenhost::plugtest
