#include <utility>  // before Boost: std::exchange under C++20

#include "host/http/request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <tuple>

namespace raven {

namespace http = boost::beast::http;

namespace {

// A coding list (commas, optional blanks, empty elements allowed) naming
// `chunked` and nothing else.
bool isChunkedAlone(std::string_view list) {
    int named = 0;
    bool chunked = false;
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t end = std::min(list.find(',', at), list.size());
        std::string_view item = list.substr(at, end - at);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) {
            ++named;
            chunked = equalsNoCase(item, "chunked");
        }
        at = end + 1;
    }
    return named == 1 && chunked;
}

}  // namespace

RequestParser::RequestParser(RequestSink &sink, std::uint32_t maxHeaderBytes, std::uint64_t maxBodyBytes)
    : parser_(sink), maxHeadBytes_(maxHeaderBytes) {
    parser_.eager(true);
    parser_.header_limit(maxHeaderBytes);
    parser_.body_limit(maxBodyBytes);
}

RequestParser::Status RequestParser::feed(std::string_view bytes, std::size_t &used) {
    used = 0;
    if (bytes.empty()) return Status::NeedMore;
    started_ = true;
    boost::beast::error_code ec;
    // Beast's header_limit counts the request line apart from the fields, and
    // each from where the last call stopped: the head is bounded here instead,
    // by offering no byte past the limit until the head is complete.
    std::size_t offered = bytes.size();
    bool clipped = false;
    if (!parser_.is_header_done() && offered >= maxHeadBytes_ - headBytes_) {
        offered = maxHeadBytes_ - headBytes_;
        clipped = true;
    }
    used = parser_.put(boost::asio::const_buffer(bytes.data(), offered), ec);
    if (!parser_.is_header_done()) {
        headBytes_ += used;
        if (ec == http::error::need_more && clipped) return Status::HeadTooLarge;
    }
    if (ec == http::error::need_more) return Status::NeedMore;
    if (ec == http::error::body_limit) return Status::BodyTooLarge;
    if (ec == http::error::header_limit) return Status::HeadTooLarge;
    if (ec) {
        errorText_ = parser_.framingFault().empty() ? ec.message() : parser_.framingFault();
        return Status::Invalid;
    }
    return parser_.is_done() ? Status::Complete : Status::NeedMore;
}

void RequestParser::Beast::on_request_impl(http::verb, string_view method, string_view target, int version,
                                           error_code &) {
    version_ = version;
    head_.version = version;
    // A parser serves one request: the head's texts start empty.
    head_.method.append(method.data(), method.size());
    head_.target.append(target.data(), target.size());
    std::size_t end = 0;
    while (end < target.size() && target[end] != '?' && target[end] != '#') ++end;
    head_.path.append(target.data(), end);
}

void RequestParser::Beast::on_field_impl(http::field field, string_view name, string_view value, error_code &) {
    // Trailer fields of a chunked body come after the head has gone to the sink.
    if (is_header_done()) return;
    if (field == http::field::content_length) hasLength_ = true;
    if (field == http::field::transfer_encoding) {
        if (hasCodings_) codings_ += ',';
        codings_.append(value.data(), value.size());
        hasCodings_ = true;
    }
    if (head_.headers.empty()) head_.headers.reserve(8);  // a browser's head grows the list once at most
    head_.headers.emplace_back(std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
                               std::forward_as_tuple(value.data(), value.size()));
}

// Beast takes a Transfer-Encoding whose last coding is not `chunked` for no
// body at all, so the body would be read as the next request; a server in
// front that framed it otherwise would let a request through unseen.
bool RequestParser::Beast::checkFraming() {
    if (!hasCodings_) return true;
    if (version_ < 11)
        framingFault_ = "Transfer-Encoding in an HTTP/1.0 request";
    else if (hasLength_)
        framingFault_ = "Transfer-Encoding together with Content-Length";
    else if (!isChunkedAlone(codings_))
        framingFault_ = "transfer coding other than chunked alone";
    return framingFault_.empty();
}

void RequestParser::Beast::on_header_impl(error_code &ec) {
    if (!checkFraming()) {
        ec = http::error::bad_transfer_encoding;
        return;
    }
    head_.keepAlive = keep_alive();
    if (equalsNoCase(head_.method, "CONNECT"))
        head_.upgrade = UpgradeKind::HttpTunnel;
    else if (upgrade())
        head_.upgrade = equalsNoCase(head_.header("Upgrade"), "websocket") ? UpgradeKind::WebSocket
                                                                             : UpgradeKind::Other;
    sink_.onRequestHead(head_);
}

std::size_t RequestParser::Beast::on_body_impl(string_view body, error_code &) {
    sink_.onRequestBody(std::string_view(body.data(), body.size()));
    return body.size();
}

std::size_t RequestParser::Beast::on_chunk_body_impl(std::uint64_t, string_view body, error_code &) {
    sink_.onRequestBody(std::string_view(body.data(), body.size()));
    return body.size();
}

}  // namespace raven
