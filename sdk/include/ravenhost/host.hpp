// ravenhost::Host: the three services __init__ hands over, kept by value.
// Callable from any thread; nothing here throws, and a Host made before
// __init__ (or without services) does nothing.
#ifndef RAVENHOST_HOST_HPP
#define RAVENHOST_HOST_HPP

#include <ravenhost/raven_plugin.h>

#include <string>
#include <string_view>

namespace ravenhost {

class Host {
public:
    Host() = default;
    Host(HostLogFn logFn, HostSendResponseFn responseFn, HostSendFileFn fileFn)
        : log_(logFn), sendResponse_(responseFn), sendFile_(fileFn) {}

    // A console line. colour: "white", "red", "green", "yellow", "pink",
    // "blue", "gray"; debugOnly lines show only with "sys debug on". The
    // texts are copied here (a zero byte ends them, as on the host's side).
    void log(std::string_view category, std::string_view content, std::string_view colour = "white",
             bool debugOnly = false) const noexcept {
        if (!log_) return;
        try {
            std::string c(category), t(content), k(colour);
            log_(c.c_str(), t.c_str(), k.c_str(), debugOnly ? 1 : 0);
        } catch (...) {
            // Out of memory for the copies: the line is lost.
        }
    }

    HostSendResponseFn sendResponse() const { return sendResponse_; }
    HostSendFileFn sendFile() const { return sendFile_; }

private:
    HostLogFn log_ = nullptr;
    HostSendResponseFn sendResponse_ = nullptr;
    HostSendFileFn sendFile_ = nullptr;
};

}  // namespace ravenhost

#endif  // RAVENHOST_HOST_HPP
