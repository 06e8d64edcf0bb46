// Bytes into requests and frames: each complete request becomes an
// exchange handed to the events; a request the engine refuses (400, 413, 431)
// is answered here.
#include "host/http/connection.h"

#include "host/http/engine_server.h"
#include "host/http/answer_head.h"

#include <algorithm>

namespace raven::engine {

// Hands the bytes to the parser or frame reader while requests complete;
// returns how many were taken. blocked: the rest waits for the hold or the
// unsent answers, not for more bytes.
std::size_t Connection::process(char *data, std::size_t size, bool &blocked) {
    std::size_t done = 0;
    bool stoppedByHold = false;
    while (done < size && !finished_ && !tunnelMode_ && !closing()) {
        if (held() || backedUp()) {
            stoppedByHold = true;
            break;
        }
        std::size_t used = wsMode_ ? stepWs(data + done, size - done) : stepHttp(data + done, size - done);
        if (used == 0) break;
        done += used;
    }
    if (tunnelMode_) done = size;
    blocked = stoppedByHold;
    return done;
}

void Connection::onRequestHead(const RequestHead &) { bodyStart_ = lastActivity_; }

// The parser has checked the body against its limit.
void Connection::onRequestBody(std::string_view piece) { body_.append(piece); }

std::size_t Connection::stepHttp(const char *data, std::size_t size) {
    EngineListener &events = server_.listener();
    if (!parser_) {
        switch (lookForPreface(std::string_view(data, size))) {
        case Preface::Maybe:
            return 0;  // kept until the rest comes
        case Preface::Yes:
            startH2();
            if (h2_) h2Received(data, size);
            return size;
        case Preface::No:
            break;
        }
        parser_.emplace(static_cast<RequestSink &>(*this), server_.limits().maxHeaderBytes, server_.limits().maxBodyBytes);
        headStart_ = tookRequest_ ? lastActivity_ : acceptedAt_;
    }
    std::size_t used = 0;
    switch (parser_->feed(std::string_view(data, size), used)) {
    case RequestParser::Status::NeedMore:
        return used;
    case RequestParser::Status::BodyTooLarge:
        refuse(413, "Request Entity Too Large");
        return size;
    case RequestParser::Status::HeadTooLarge:
        refuse(431, "Request Header Fields Too Large");
        return size;
    case RequestParser::Status::Invalid:
        events.onParseError(server_, id_, 1, parser_->errorText());
        refuse(400, "Bad Request");
        return size;
    case RequestParser::Status::Complete:
        break;
    }
    RequestHead head = parser_->takeHead();
    parser_.reset();
    tookRequest_ = true;
    UpgradeKind upgrade = head.upgrade;
    auto exchange = std::make_shared<Exchange>(shared_from_this(), server_, nextEngineId(), std::move(head),
                                               std::exchange(body_, std::string()), remoteIp_, lastActivity_);
    if (upgrade != UpgradeKind::None) {
        if (events.onUpgrade(server_, *exchange, upgrade) != 0) {
            disconnect();
            return size;
        }
        if (upgrade == UpgradeKind::WebSocket) wsMode_ = true;
        if (upgrade == UpgradeKind::HttpTunnel) tunnelMode_ = true;
        return used;
    }
    hold_.begin();  // before another thread can answer
    events.onMessageComplete(server_, std::move(exchange));
    return used;
}

std::size_t Connection::stepWs(char *data, std::size_t size) {
    EngineListener &events = server_.listener();
    std::size_t used = 0;
    if (!inFrame_) {
        std::size_t headLength = 0;
        WsHeadResult r = readWsFrameHead(std::string_view(data, size), frame_, headLength);
        if (r == WsHeadResult::NeedMore) return 0;
        if (r == WsHeadResult::Invalid || frame_.payloadLength > server_.limits().maxBodyBytes) {
            disconnect();
            return size;
        }
        used = headLength;
        inFrame_ = true;
        frameDone_ = 0;
        wsState_ = {frame_.final, frame_.reserved, frame_.opcode, frame_.masked, frame_.payloadLength,
                    frame_.payloadLength};
    }
    std::uint64_t left = frame_.payloadLength - frameDone_;
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, size - used));
    if (take > 0) {
        char *payload = data + used;
        if (frame_.masked) unmaskWsPayload(payload, take, frame_.mask, frameDone_);
        frameDone_ += take;
        wsState_.bodyRemaining = frame_.payloadLength - frameDone_;
        wsPayload_.append(payload, take);
        used += take;
    }
    if (frameDone_ < frame_.payloadLength) return used;
    inFrame_ = false;
    figures_.wsMessages.add();
    events.onWSMessageComplete(server_, *this);
    wsPayload_.clear();
    return used;
}

// A request the engine answered itself, over either protocol.
void Connection::countRefusal(int status, metrics::Protocol protocol) {
    using metrics::Outcome;
    figures_.count(status == 413 ? Outcome::Refused413 : status == 431 ? Outcome::Refused431 : Outcome::Refused400,
                   protocol);
    figures_.answered(status, protocol);
}

// Answers and closes; the client's remaining upload is read and dropped for a
// moment, so the answer is not lost to a reset.
void Connection::refuse(int status, std::string_view reason) {
    countRefusal(status, metrics::Protocol::Http1);
    parser_.reset();
    HeadForm form;
    form.contentLength = 0;
    form.close = true;
    queueWrite(answerHead(status, reason, {}, form));
    queue_.lingerOnRelease();
    release();
}

}  // namespace raven::engine
