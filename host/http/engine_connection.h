// What an exchange asks of its connection. The engine's connections
// implement it; nothing outside the engine and the exchange uses it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace raven {

class Exchange;

// A stretch of an open file waiting to be sent; owns the descriptor.
struct FileSlice {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t left = 0;
    FileSlice() = default;
    FileSlice(const FileSlice &) = delete;
    FileSlice &operator=(const FileSlice &) = delete;
    ~FileSlice() {
        if (fd >= 0) ::close(fd);
    }
};

// Every operation may be called from any thread.
class EngineConnection {
public:
    // False when the connection is closed or closing: nothing was queued.
    virtual bool queueWrite(std::string bytes) = 0;
    virtual bool queueFile(std::string head, std::unique_ptr<FileSlice> file) = 0;
    // Closes once everything queued has been sent.
    virtual void release() = 0;
    // The request in work is done with (at `now`): the next one may be taken up.
    virtual void endHold(std::chrono::steady_clock::time_point now) = 0;
    // Keeps the exchange until it is answered, the keep-alive time-out
    // passes, or the connection ends; forgetAwaited lets it go (only that
    // exchange: the next one may already be waiting).
    virtual void awaitAnswer(std::shared_ptr<Exchange> exchange) = 0;
    virtual void forgetAwaited(const Exchange &exchange) = 0;
    virtual bool connected() const = 0;
    // The server drains: the answer in work is the connection's last.
    virtual bool closesAfterAnswer() const = 0;

protected:
    ~EngineConnection() = default;
};

}  // namespace raven
