// ConnectionBuffer: the body of the request (or WebSocket frame) in progress on
// one connection, kept as the connection's extra value. Engine threads append
// while a task-pool thread may take; the buffer's own lock orders them, and the
// shared ownership keeps it alive for a take that outlasts the connection.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace raven {

class SocketEngine;

class ConnectionBuffer {
public:
    void append(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        data_.append(bytes);
    }
    // The bytes so far; the buffer is empty afterwards.
    std::string takeAndClear() {
        std::lock_guard lock(mutex_);
        std::string out;
        out.swap(data_);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        std::string().swap(data_);
    }

private:
    std::mutex mutex_;  // guards data_
    std::string data_;
};

// The buffer kept as the connection's extra value; nullptr when none.
std::shared_ptr<ConnectionBuffer> connectionBuffer(const SocketEngine &server, std::intptr_t conn);

}  // namespace raven
