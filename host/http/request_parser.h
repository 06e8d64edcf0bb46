// Request assembly: bytes in, one request's head and body pieces out, on
// Boost.Beast's HTTP/1.1 parser fed by hand. One parser serves one request;
// the connection makes a fresh one for the next (pipelined bytes stay with
// the caller until then).
#pragma once

#include "host/http/socket_engine.h"  // RequestHead

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace raven {

// Receives what the parser assembles, in order: the head once, then body
// pieces. The head stays the parser's until takeHead.
class RequestSink {
public:
    virtual void onRequestHead(const RequestHead &head) = 0;
    virtual void onRequestBody(std::string_view piece) = 0;

protected:
    ~RequestSink() = default;
};

class RequestParser {
public:
    enum class Status { NeedMore, Complete, HeadTooLarge, BodyTooLarge, Invalid };

    RequestParser(RequestSink &sink, std::uint32_t maxHeaderBytes, std::uint64_t maxBodyBytes);

    // Takes a prefix of `bytes` (`used` says how long). A head split over
    // reads is taken only whole, so the caller keeps the rest and offers it
    // again with more bytes appended. Bytes after a complete request are left.
    // A head whose body length is in doubt is Invalid and never handed on:
    // a transfer coding other than `chunked` alone, Transfer-Encoding beside
    // Content-Length or in HTTP/1.0, Content-Length values that disagree.
    Status feed(std::string_view bytes, std::size_t &used);

    bool headComplete() const { return parser_.is_header_done(); }
    // The head, once complete: moved out, for the request's exchange.
    RequestHead takeHead() { return parser_.takeHead(); }
    bool started() const { return started_; }
    // The last error, for Invalid.
    const std::string &errorText() const { return errorText_; }

private:
    class Beast : public boost::beast::http::basic_parser<true> {
    public:
        explicit Beast(RequestSink &sink) : sink_(sink) {}
        // Why the head's framing was refused, "" when it was not.
        const std::string &framingFault() const { return framingFault_; }
        RequestHead takeHead() { return std::move(head_); }

    private:
        using string_view = boost::beast::string_view;
        using error_code = boost::beast::error_code;
        void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                             error_code &) override;
        void on_response_impl(int, string_view, int, error_code &) override {}
        void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code &) override;
        void on_header_impl(error_code &) override;
        void on_body_init_impl(const boost::optional<std::uint64_t> &, error_code &) override {}
        std::size_t on_body_impl(string_view body, error_code &) override;
        void on_chunk_header_impl(std::uint64_t, string_view, error_code &) override {}
        std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code &) override;
        void on_finish_impl(error_code &) override {}
        bool checkFraming();

        RequestSink &sink_;
        RequestHead head_;
        int version_ = 11;
        bool hasLength_ = false;
        bool hasCodings_ = false;
        std::string codings_;  // the head's Transfer-Encoding values, joined by commas
        std::string framingFault_;
    };

    Beast parser_;
    std::size_t maxHeadBytes_;
    std::size_t headBytes_ = 0;  // bytes of the head taken so far
    bool started_ = false;
    std::string errorText_;
};

}  // namespace raven
