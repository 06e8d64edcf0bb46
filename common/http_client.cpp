/*
 * Performs one blocking HTTP or HTTPS request per call through a fresh libcurl easy handle, in two
 * forms that share a single path. httpFetchBytes and httpFetchText both run fetch with a
 * FormTraits value that fixes the highest accepted method, the default agent and a few
 * form-specific steps. fetch completes the caller's extra headers, picks the proxy, sets time-outs
 * and redirect rules, and runs the transfer with onBody and onHeader filling a Response. It then
 * writes headers, cookies and, in text form, a redirect target back into HttpFetchArgs. Without
 * caller-supplied cookies the handle joins the process-wide CookieStore, which libcurl locks
 * through per-kind mutexes.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/markers.h"

namespace raven {
namespace {

constexpr std::string_view kShortAgent = "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";
constexpr std::string_view kLongAgent =
    "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1; K7TQZ; .NET CLR 2.0.50727; .NET CLR 3.0.04506.648; "
    ".NET CLR 3.5.21022)";
constexpr std::string_view kCrlf = "\r\n";
constexpr std::size_t kUtf8SniffPositions = 499;

enum class Form { Bytes, Text };

// The two entry points differ only in these points.
struct FormTraits {
    Form form;
    int highestMethod;
    std::string_view agent;
};
// Bytes form accepts methods 0..2 (up to HEAD) and text form 0..7 (up to CONNECT); any other
// number falls back to GET in fetch.
constexpr FormTraits kBytesForm{Form::Bytes, kHttpHead, kShortAgent};
constexpr FormTraits kTextForm{Form::Text, kHttpConnect, kLongAgent};

// Indexed by the method number, so the order must match HttpMethod.
constexpr std::array<std::string_view, 8> kMethodNames = {"GET", "POST", "HEAD", "PUT",
                                                          "DELETE", "OPTIONS", "TRACE", "CONNECT"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// libcurl's global set-up is not thread-safe; a function-local static is.
void ensureCurlReady() {
    // Runs once per process even under concurrent first calls; its result is not checked, and a
    // failure shows up later as failing transfers.
    static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)ready;
}

// The process-wide cookie store used by calls that do not handle cookies
// themselves, shared between easy handles. Guarded by its own mutexes, one per
// kind of shared data, which libcurl takes through the callbacks below.
class CookieStore {
public:
    // If curl_share_init fails, handle() returns null and CURLOPT_SHARE gets null, so the easy
    // handle shares nothing.
    CookieStore() : share_(curl_share_init()) {
        if (!share_) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CookieStore::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CookieStore::unlock);
        // libcurl passes this pointer back to lock and unlock, so the store must outlive every
        // handle using it; the function-local static in cookieStore does.
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        // Only cookies are shared; DNS and connection caches stay per handle.
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    ~CookieStore() {
        if (share_) curl_share_cleanup(share_);
    }
    CookieStore(const CookieStore &) = delete;
    CookieStore &operator=(const CookieStore &) = delete;

    CURLSH *handle() const { return share_; }

private:
    static void lock(CURL *, curl_lock_data data, curl_lock_access, void *self) {
        static_cast<CookieStore *>(self)->mutexes_[index(data)].lock();
    }
    static void unlock(CURL *, curl_lock_data data, void *self) {
        static_cast<CookieStore *>(self)->mutexes_[index(data)].unlock();
    }
    static std::size_t index(curl_lock_data data) {
        auto i = static_cast<std::size_t>(data);
        // Values outside the array fall back to mutex 0 rather than indexing past its end.
        return i < CURL_LOCK_DATA_LAST ? i : 0;
    }

    CURLSH *share_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

CookieStore &cookieStore() {
    static CookieStore store;
    return store;
}

// What the transfer delivers: the body and the header block of the last response.
struct Response {
    std::string body;
    std::string headers;
    bool headersComplete = false;
};

std::size_t onBody(char *data, std::size_t size, std::size_t count, void *user) {
    static_cast<Response *>(user)->body.append(data, size * count);
    return size * count;
}

// Each call receives one header line including its CRLF; the blank line "\r\n" ends a block.
std::size_t onHeader(char *data, std::size_t size, std::size_t count, void *user) {
    auto *response = static_cast<Response *>(user);
    std::string_view line(data, size * count);
    // Interim answers (100 Continue, a followed redirect, a proxy tunnel) are
    // replaced by the next status line: only the final response counts.
    if (line.rfind("HTTP/", 0) == 0) {
        response->headers.clear();
        response->headersComplete = false;
    }
    response->headers.append(line);
    // headersComplete tells fetch that the final block arrived whole; an aborted transfer leaves
    // it false.
    if (line == kCrlf) response->headersComplete = true;
    return size * count;
}

std::string agentFor(const std::string &extraHeaders, std::string_view defaultAgent) {
    // Detection ignores letter case, but the text between "User-Agent:" and the line end is looked
    // up with that exact casing; when that finds nothing, headerValue of the whole header text is
    // used instead.
    if (!contains(asciiLower(extraHeaders), "user-agent:")) return std::string(defaultAgent);
    std::string agent = trimSpaces(textBetween(extraHeaders + std::string(kCrlf), "User-Agent:", kCrlf));
    if (agent.empty()) agent = headerValue(extraHeaders);
    // A line end inside the agent would split the request's header block.
    agent.resize(agent.find_first_of("\r\n") == std::string::npos ? agent.size() : agent.find_first_of("\r\n"));
    return agent;
}

void appendLine(std::string &headers, std::string_view line) {
    if (!headers.empty()) headers.append(kCrlf);
    headers.append(line);
}

// extraHeaders completed with the default lines in the entry point's order,
// then the cookie line. Never ends with CRLF.
std::string composeHeaders(std::string headers, const std::string &url, const std::string &cookies, Form form) {
    while (headers.size() >= 2 && headers.compare(headers.size() - 2, 2, kCrlf) == 0) headers.resize(headers.size() - 2);
    std::string referer = "Referer: " + url;
    // The two forms add the same defaults in a different order: bytes form puts Accept before
    // Referer, text form the reverse.
    if (form == Form::Bytes) {
        if (!contains(headers, "Accept:")) appendLine(headers, "Accept: */*");
        if (!contains(headers, "Referer:")) appendLine(headers, referer);
    } else {
        if (!contains(headers, "Referer:")) appendLine(headers, referer);
        if (!contains(headers, "Accept:")) appendLine(headers, "Accept: */*");
    }
    if (!contains(headers, "Accept-Language:")) appendLine(headers, "Accept-Language: zh-cn");
    if (!contains(headers, "Content-Type:")) appendLine(headers, "Content-Type: application/x-www-form-urlencoded");
    // In bytes form, cookies already holding "Cookie:" are taken as a complete line; otherwise
    // "Cookie: " is prefixed.
    if (!cookies.empty()) {
        if (form == Form::Bytes && contains(cookies, "Cookie:"))
            appendLine(headers, cookies);
        else
            appendLine(headers, "Cookie: " + cookies);
    }
    return headers;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    // Using <= yields one empty line for empty text and a trailing empty line after a final CRLF.
    while (pos <= text.size()) {
        std::size_t end = text.find(kCrlf, pos);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + kCrlf.size();
    }
    return lines;
}

// Rewrites "Set-Cookie" in any letter case as "Set-Cookie" (same length).
void normaliseSetCookie(std::string &headers) {
    constexpr std::string_view name = "Set-Cookie";
    std::string lower = asciiLower(headers);
    // The search runs on a lower-cased copy; the replacement has the same length, so offsets in
    // both strings stay aligned.
    for (std::size_t at = lower.find("set-cookie"); at != std::string::npos; at = lower.find("set-cookie", at + 1))
        headers.replace(at, name.size(), name);
}

// name=value of every Set-Cookie line, joined by "; ".
std::string responseCookies(std::string_view headers) {
    std::string cookies;
    for (std::string_view line : splitLines(headers)) {
        // The match is case-sensitive, so in bytes form it depends on normaliseSetCookie having
        // run.
        if (!contains(line, "Set-Cookie")) continue;
        std::string cookie;
        // "Set-Cookie: a=1" loses its name case-insensitively, giving "a=1"; "Set-Cookie: a=1;
        // Path=/" is cut at the first ";", also giving "a=1".
        if (!contains(line, ";")) {
            std::string text(line);
            std::string lower = asciiLower(text);
            std::size_t at = lower.find("set-cookie:");
            if (at != std::string::npos) text.erase(at, 11);
            cookie = trimSpaces(text);
        } else {
            cookie = trimSpaces(textBetween(line, "Set-Cookie:", ";"));
        }
        if (cookie.empty()) continue;
        if (!cookies.empty()) cookies.append("; ");
        cookies.append(cookie);
    }
    return cookies;
}

std::string redirectTargetOf(std::string_view headers) {
    std::string target;
    bool found = false;
    // Every Location line overwrites the previous one, so the last one found wins.
    for (std::string_view line : splitLines(headers)) {
        if (!contains(line, "Location:")) continue;
        target = headerValue(line);
        found = true;
    }
    return found ? target : std::string(headers);
}

// The proxy libcurl should use for this address, as the Windows proxy list
// would resolve it: "http=X" serves http addresses only, a bare "X" serves all.
// Empty means a direct connection (also ignoring proxies from the environment).
std::string effectiveProxy(const HttpFetchArgs &args, bool secure, Form form) {
    std::string list;
    if (form == Form::Bytes) {
        if (!args.proxy || args.proxy->empty()) return {};
        // Example with proxy "p:8080": bytes form over https gives "p:8080", over http
        // "http=p:8080" and thus "p:8080"; text form over https always ends up direct.
        list = secure ? *args.proxy : "http=" + *args.proxy;
    } else {
        if (!args.proxy) return {};
        list = "http=" + *args.proxy;
    }
    // An "http=" list serves plain http only, so secure requests get an empty string, which makes
    // libcurl connect directly.
    if (list.rfind("http=", 0) == 0) return secure ? std::string() : list.substr(5);
    return list;
}

long seconds(std::chrono::milliseconds ms) {
    // Rounds up to whole seconds: 1500 ms gives 2, and zero or less gives 0, which disables the
    // stall check.
    return ms.count() <= 0 ? 0 : static_cast<long>((ms.count() + 999) / 1000);
}

std::string fetch(const std::string &url, HttpFetchArgs &args, const FormTraits &traits) {
    ensureCurlReady();
    const int method = args.method >= 0 && args.method <= traits.highestMethod ? args.method : kHttpGet;
    const std::string methodName(kMethodNames[static_cast<std::size_t>(method)]);
    const std::string agent = agentFor(args.extraHeaders, traits.agent);
    const std::string lowerUrl = asciiLower(url);
    const bool secure = traits.form == Form::Bytes ? lowerUrl.rfind("https://", 0) == 0 : lowerUrl.rfind("https", 0) == 0;

    const std::string host = urlHost(url);
    int port = urlPort(url);
    if (port == 0) port = secure ? 443 : 80;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl || host.empty()) return {};
    // The address curl sees is rebuilt from urlHost, urlPort and urlPath, with port 0 replaced by
    // 443 or 80, so the port is always explicit.
    const std::string target = (secure ? "https://" : "http://") + host + ":" + std::to_string(port) + urlPath(url);

    const std::string cookiesToSend = args.cookies.value_or(std::string());
    // extraHeaders is overwritten in place, so on return it holds the full header text that was
    // sent.
    args.extraHeaders = composeHeaders(std::move(args.extraHeaders), url, cookiesToSend, traits.form);
    // Any method other than GET, HEAD included, copies bodyText into bodyBytes when bodyBytes is
    // empty; the caller sees that copy afterwards.
    if (method != kHttpGet && args.bodyBytes.empty()) args.bodyBytes = args.bodyText;

    // Any CR or LF ends a line: a stray one cannot smuggle a line into the request.
    curl_slist *list = nullptr;
    std::string_view rest = args.extraHeaders;
    while (!rest.empty()) {
        // Splitting on any CR or LF leaves an empty piece between CR and LF, which end > 0 skips.
        std::size_t end = std::min(rest.find_first_of("\r\n"), rest.size());
        if (end > 0) list = curl_slist_append(list, std::string(rest.substr(0, end)).c_str());
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    list = curl_slist_append(list, "Expect:");  // no 100-continue pause before large bodies
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(list, &curl_slist_free_all);

    Response response;
    CURL *h = curl.get();
    // Keeps libcurl from using signals for time-outs, which is required when transfers run on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    // Restricts the transfer to http and https whatever the address says.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);  // fewer callbacks for large bodies
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!args.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, args.caFile.c_str());
    // An empty string here means no proxy at all, including none taken from environment variables.
    curl_easy_setopt(h, CURLOPT_PROXY, effectiveProxy(args, secure, traits.form).c_str());

    if (!args.noRedirect) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
        // Never from http to https (nor back): a redirect stays on its scheme.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http");
    }
    // Supplied cookies (even empty ones) travel only as a header line; without them the shared
    // store is joined and an empty cookie file switches on libcurl's cookie engine without reading
    // any file.
    if (!args.cookies) {
        curl_easy_setopt(h, CURLOPT_SHARE, cookieStore().handle());
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    }

    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(args.timeouts.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(args.timeouts.total.count()));
    // Aborts when fewer than 1 byte per second moves for stall seconds, the default being 30.
    if (long stall = seconds(args.timeouts.stall)) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall);
    }

    switch (method) {
    case kHttpGet: curl_easy_setopt(h, CURLOPT_HTTPGET, 1L); break;
    case kHttpHead: curl_easy_setopt(h, CURLOPT_NOBODY, 1L); break;
    default:
        // libcurl does not copy POSTFIELDS; the body stays in args.bodyBytes, which outlives
        // curl_easy_perform.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, args.bodyBytes.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(args.bodyBytes.size()));
        // POST needs no custom verb; PUT, DELETE, OPTIONS, TRACE and CONNECT send the body with
        // their own method name.
        if (method != kHttpPost) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodName.c_str());
        break;
    }

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A redirect we refused to follow still is the server's answer.
    const bool refusedRedirect = (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_TOO_MANY_REDIRECTS) &&
                                 status >= 300 && status < 400 && response.headersComplete;
    const bool answered = rc == CURLE_OK || refusedRedirect;
    // A failed transfer returns an empty body even if part of it arrived.
    if (!answered) response.body.clear();

    // Headers that are missing, incomplete or 5000 bytes and longer are all replaced by 5000
    // spaces, so callers see one fixed filler.
    std::string headers = answered && response.headersComplete && response.headers.size() < kHttpHeaderBufferSize
                              ? std::move(response.headers)
                              : std::string(kHttpHeaderBufferSize, ' ');
    if (traits.form == Form::Bytes) normaliseSetCookie(headers);
    std::string newCookies = responseCookies(headers);

    if (traits.form == Form::Bytes) {
        // Bytes form returns the merge of supplied and new cookies; text form below returns only
        // the new ones.
        args.returnedCookies = args.cookies ? mergeCookies(*args.cookies, newCookies) : newCookies;
        args.returnedHeaders = std::move(headers);
        return std::move(response.body);
    }

    if (args.cookies) mergeCookies(*args.cookies, newCookies);
    args.returnedCookies = std::move(newCookies);
    args.redirectTarget = redirectTargetOf(headers);
    std::string_view head = std::string_view(response.body).substr(0, kUtf8SniffPositions - 1 + 5);
    // The body prefix is searched case-sensitively, while the headers are lower-cased first.
    bool utf8 = contains(head, "utf-8") || contains(asciiLower(headers), "utf-8");
    args.rawHeaders = std::move(headers);
    std::string text = utf8 ? convertCharset(response.body, "UTF-8", "GBK") : std::move(response.body);
    // The text ends at its first zero byte, whether or not it was converted.
    std::size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return text;
}

}  // namespace

// Shared routines report failure as an empty result, never by exception.
std::string httpFetchBytes(const std::string &url, HttpFetchArgs &args) {
    // Any exception from fetch or libcurl set-up becomes an empty result, matching the failure
    // convention.
    try {
        return fetch(url, args, kBytesForm);
    } catch (...) {
        return {};
    }
}

// Default arguments: GET, no cookies supplied (so the shared store is used) and default time-outs.
std::string httpFetchBytes(const std::string &url) {
    HttpFetchArgs args;
    return httpFetchBytes(url, args);
}

std::string httpFetchText(const std::string &url, HttpFetchArgs &args) {
    try {
        return fetch(url, args, kTextForm);
    } catch (...) {
        return {};
    }
}

std::string httpFetchText(const std::string &url) {
    HttpFetchArgs args;
    return httpFetchText(url, args);
}

}  // namespace raven
