// The small blocking HTTP client every deliverable uses (public address lookup,
// heartbeat polls, the cloud-store client). Built on libcurl's easy interface:
// one handle per call, nothing cached, no state shared between calls except the
// process-wide cookie store used when the caller does not handle cookies.
//
// All texts are GBK bytes; bodies are raw bytes. A failure gives an empty
// result; an error status (404, 500...) is no failure. Calls may be made from
// any thread and block until the whole body has been read or a time-out hits.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace raven {

// Method numbers. httpFetchBytes knows 0..2 (others count as GET);
// httpFetchText knows 0..7 (others count as GET too).
enum HttpMethod : int {
    kHttpGet = 0,
    kHttpPost = 1,
    kHttpHead = 2,
    kHttpPut = 3,
    kHttpDelete = 4,
    kHttpOptions = 5,
    kHttpTrace = 6,
    kHttpConnect = 7,
};

// Time-outs so that a silent peer cannot hang a caller. The defaults are close
// to the Windows internet stack's: 30 s to connect, 30 s without any byte
// moving, 300 s for the whole exchange. Zero switches one off.
struct HttpTimeouts {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds stall{30000};
    std::chrono::milliseconds total{300000};
};

// The optional arguments of one call, in and out in place. "Supplied" is
// kept for cookies and proxy: a supplied empty value differs from none.
struct HttpFetchArgs {
    int method = kHttpGet;
    std::string bodyText;                   // in: body when bodyBytes is empty
    std::optional<std::string> cookies;     // in/out: supplied -> no cookie store, merged on return
    std::string returnedCookies;            // out: name=value pairs the response set, "; "-joined
    std::string extraHeaders;               // in/out: CRLF-separated lines; on return the full text sent
    std::string returnedHeaders;            // out, bytes form: raw response headers
    std::string redirectTarget;             // out, text form: Location value, else the raw headers
    bool noRedirect = false;                // in: do not follow redirects
    std::string bodyBytes;                  // in/out: body, takes precedence over bodyText
    std::optional<std::string> proxy;       // in: "host:port"
    std::string rawHeaders;                 // out, text form: raw response headers as received
    HttpTimeouts timeouts;                  // in
    std::string caFile;                     // in: trusted CA file instead of the system store
};

// The response body as bytes (GET, POST, HEAD); empty on failure.
std::string httpFetchBytes(const std::string &url, HttpFetchArgs &args);
std::string httpFetchBytes(const std::string &url);

// The response body as GBK text (UTF-8 bodies converted), cut at its first zero
// byte; all eight methods; empty on failure.
std::string httpFetchText(const std::string &url, HttpFetchArgs &args);
std::string httpFetchText(const std::string &url);

// Size of the response-header buffer: raw headers of this size or more are
// not returned (the header outputs then hold this many spaces).
inline constexpr std::size_t kHttpHeaderBufferSize = 5000;

}  // namespace raven
