// The cloud object store (UPYUN's REST interface) and its CDN purge, spoken
// through the shared HTTP client: upload and remove a path of the bucket with
// Basic authentication, and ask the CDN to refresh public URLs.
//
// Credentials are set once per settings generation and only read afterwards,
// so one client serves every request thread without a lock.
#pragma once

#include "common/digest.h"

#include <string>
#include <string_view>

namespace raven::linkwisp {

// The service's public endpoints, used when the settings name none.
inline constexpr std::string_view kDefaultApiRoot = "https://v0.api.upyun.com";
inline constexpr std::string_view kDefaultPurgeRoot = "https://purge.upyun.com";

class StorageClient {
public:
    struct Result {
        bool ok = false;
        std::string message;  // "200" on success, else the service's answer
    };

    // apiRoot and purgeRoot: scheme and host (and port) of the two endpoints.
    void setCredentials(std::string bucket, std::string user, std::string password,
                        std::string apiRoot = std::string(kDefaultApiRoot),
                        std::string purgeRoot = std::string(kDefaultPurgeRoot));

    // path: "/" + URL-ready path inside the bucket. Fails unless the service
    // answers with a 2xx status.
    Result upload(std::string_view path, std::string_view content) const;
    // As upload, but a 404 is success too: the path is absent, which is what a
    // delete asks for.
    Result remove(std::string_view path) const;
    // One URL, or several joined by ","; true when the CDN accepted the list.
    bool purge(std::string_view urls) const;

    // Base64 of user + ":" + password.
    std::string basicToken() const;
    // md5hex(urls + "&" + bucket + "&" + date + "&" + md5hex(password)).
    static std::string purgeSignature(std::string_view urls, std::string_view bucket, std::string_view date,
                                      std::string_view password);

private:
    std::string bucket_;
    std::string user_;
    std::string password_;
    std::string apiRoot_{kDefaultApiRoot};
    std::string purgeRoot_{kDefaultPurgeRoot};
};

}  // namespace raven::linkwisp
