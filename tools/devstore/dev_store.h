// devstore: a local stand-in for the cloud object store and its CDN, speaking
// the interface the Linkwisp plug-in uses:
//   PUT    /BUCKET/PATH  store a page   (Basic authentication, Date within 30 min)
//   DELETE /BUCKET/PATH  remove it      (same checks)
//   POST   /purge/       CDN refresh    (UpYun signature, Date; recorded in purge.log)
//   GET    /PATH         the published page of the bucket, as a CDN would serve it
//   GET    /form/creat, /form/set       the two form pages, posting to the host
//   GET    /                            links to both forms
// The request logic is here, without sockets, so that it can be tested alone.
#pragma once

#include <utility>  // before any Boost.Asio header

#include <boost/beast/http.hpp>

#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace raven::devstore {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct DevStoreConfig {
    std::string root;     // data folder: ROOT/BUCKET/... and ROOT/purge.log
    std::string bucket;
    std::string user;
    std::string password;
    std::string hostUrl;  // where the form pages post, e.g. http://10.0.0.5:8080
};

// Largest difference accepted between a request's Date and the clock.
inline constexpr long kDateToleranceSeconds = 30 * 60;

// Seconds since the epoch of an RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<std::time_t> parseHttpDate(std::string_view text);

// "/a/%E4%B8%AD" -> "/a/中" (UTF-8); none for a broken escape or a path with an
// empty, "." or ".." segment.
std::optional<std::string> decodeStorePath(std::string_view target);

// The purge request's signature: md5 of "urls&bucket&date&" + md5(password), in hex.
std::string purgeSignature(std::string_view urls, std::string_view bucket, std::string_view date,
                           std::string_view password);

class DevStore {
public:
    explicit DevStore(DevStoreConfig config);

    // Thread-safe: called by every connection thread at once.
    Response handle(const Request &request);

    const DevStoreConfig &config() const { return config_; }

private:
    Response restRequest(const Request &request, std::string_view path);
    Response purgeRequest(const Request &request);
    Response publicPage(const Request &request, std::string_view path) const;
    Response formPage(const Request &request, bool creat) const;
    std::optional<std::string> dateProblem(const Request &request) const;

    const DevStoreConfig config_;
    std::atomic<unsigned long> tempCounter_{0};  // unique names for atomic writes
    std::mutex purgeLogLock_;                     // serialises appends to purge.log and stdout
};

}  // namespace raven::devstore
