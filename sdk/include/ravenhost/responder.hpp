// ravenhost::Responder: the one answer a request may get. Copies share one
// "answered" flag, so a copy handed to another thread answers later while
// every other copy (and the plug-in's edge, after an exception) sees that it
// did. Any thread; the flag is taken with one atomic exchange, so of two
// threads sending at once exactly one answer reaches the host.
#ifndef RAVENHOST_RESPONDER_HPP
#define RAVENHOST_RESPONDER_HPP

#include <ravenhost/answer.hpp>
#include <ravenhost/host.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace ravenhost {

class Responder {
public:
    // One per request, made at the plug-in's edge. category names the
    // plug-in in console lines and must outlive every copy (a literal).
    Responder(Host host, const char *category, int32_t isHttps, intptr_t connId)
        : state_(new State(host, category, isHttps, connId)) {}  // not make_shared: see claim()

    // Sends answer unless this request was answered already: then nothing is
    // sent, a debug-only red line says so, and the result is false. False too
    // when the host gave no send service. The host copies what it needs
    // before the call returns.
    bool send(const Answer &answer) const noexcept {
        HostSendResponseFn sendResponse = state_->host.sendResponse();
        HostSendFileFn sendFile = state_->host.sendFile();
        if (!(answer.isFile() ? sendFile != nullptr : sendResponse != nullptr)) return false;
        if (!claim()) return false;
        const State &s = *state_;
        if (answer.isFile())
            sendFile(s.isHttps, s.connId, answer.status(), answer.reason().c_str(), answer.headerText().c_str(),
                     answer.filePath().c_str());
        else
            sendResponse(s.isHttps, s.connId, answer.status(), answer.reason().c_str(), answer.headerText().c_str(),
                         answer.bodyBytes().data(), static_cast<intptr_t>(answer.bodyBytes().size()));
        return true;
    }

    // 500 without a body and without allocating: the edge's answer when the
    // plug-in's code threw before answering.
    bool fail() const noexcept {
        HostSendResponseFn sendResponse = state_->host.sendResponse();
        if (!sendResponse || !claim()) return false;
        sendResponse(state_->isHttps, state_->connId, 500, "Internal Server Error", "", nullptr, 0);
        return true;
    }

    bool answered() const noexcept { return state_->answered.load(std::memory_order_acquire); }
    intptr_t connId() const noexcept { return state_->connId; }

private:
    struct State {
        State(Host h, const char *c, int32_t https, intptr_t id) : host(h), category(c), isHttps(https), connId(id) {}
        const Host host;
        const char *const category;
        const int32_t isHttps;
        const intptr_t connId;
        std::atomic<bool> answered{false};  // set once, by the one sender that wins
    };

    // Neither std::make_shared nor std::to_string here: each brings a
    // libstdc++ symbol of "unique" binding, and glibc never unloads a module
    // that defines one, so a plug-in freed by the host would stay mapped.
    bool claim() const noexcept {
        if (!state_->answered.exchange(true, std::memory_order_acq_rel)) return true;
        char digits[24];
        char *at = digits + sizeof digits;
        *--at = '\0';
        intptr_t id = state_->connId;
        unsigned long long n = id < 0 ? 0ULL - static_cast<unsigned long long>(id) : static_cast<unsigned long long>(id);
        do *--at = static_cast<char>('0' + n % 10);
        while ((n /= 10) != 0);
        if (id < 0) *--at = '-';
        try {
            state_->host.log(state_->category, std::string("second answer refused: id(") + at + ") is answered already.",
                             "red", true);
        } catch (...) {
            // Out of memory for the line: the refusal stands without it.
        }
        return false;
    }

    std::shared_ptr<State> state_;
};

}  // namespace ravenhost

#endif  // RAVENHOST_RESPONDER_HPP
