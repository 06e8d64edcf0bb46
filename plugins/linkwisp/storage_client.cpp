/*
 * Sends the object store's REST calls and the CDN purges through the shared HTTP client, and turns
 * each answer into a Result or a bool. upload and remove use Basic authentication and judge the
 * last status line of the raw headers. purge signs with an MD5 signature over the list, bucket,
 * date and password digest. Each call times itself and reports its outcome to countStoreCall.
 */
#include "plugins/linkwisp/storage_client.h"

#include "common/datetime.h"
#include "common/encoding.h"
#include "common/http_client.h"
#include "plugins/linkwisp/figures.h"
#include "plugins/linkwisp/status_line.h"

#include <openssl/evp.h>

#include <chrono>
#include <utility>

namespace raven::linkwisp {
namespace {

bool isSuccess(int status) { return status >= 200 && status <= 299; }

StorageClient::Result restResult(const std::string &body, const std::string &rawHeaders) {
    int status = lastStatusCode(rawHeaders);
    // Any 2xx answer, 201 for example, is reported with the message "200".
    if (isSuccess(status)) return {true, "200"};
    // A failure's message is the service's body. Failing that, it is the status number, or "no
    // answer" when no status line was seen.
    if (!body.empty()) return {false, body};
    return {false, status ? std::to_string(status) : std::string("no answer")};
}

}  // namespace

void StorageClient::setCredentials(std::string bucket, std::string user, std::string password, std::string apiRoot,
                                   std::string purgeRoot) {
    bucket_ = std::move(bucket);
    user_ = std::move(user);
    password_ = std::move(password);
    apiRoot_ = std::move(apiRoot);
    purgeRoot_ = std::move(purgeRoot);
}

std::string StorageClient::basicToken() const { return base64Encode(user_ + ":" + password_); }

std::string StorageClient::purgeSignature(std::string_view urls, std::string_view bucket, std::string_view date,
                                          std::string_view password) {
    std::string text(urls);
    text.append("&").append(bucket).append("&").append(date).append("&").append(md5Hex(password));
    return md5Hex(text);
}

StorageClient::Result StorageClient::upload(std::string_view path, std::string_view content) const {
    auto start = std::chrono::steady_clock::now();
    HttpFetchArgs args;
    args.method = kHttpPut;
    args.noRedirect = true;  // credentials go to the store only
    // Content-Length counts the bytes handed in, which are what is sent as the body.
    args.extraHeaders = "Authorization: Basic " + basicToken() + "\r\nDate: " + httpDateNow() +
                        "\r\nContent-Length: " + std::to_string(content.size());
    args.bodyBytes.assign(content);
    // path begins with "/". For example, bucket "b" and path "/p/x" give apiRoot + "/b/p/x".
    std::string body = httpFetchText(apiRoot_ + "/" + bucket_ + std::string(path), args);
    Result result = restResult(body, args.rawHeaders);
    countStoreCall(StoreCall::Upload, result.ok, std::chrono::steady_clock::now() - start);
    return result;
}

StorageClient::Result StorageClient::remove(std::string_view path) const {
    auto start = std::chrono::steady_clock::now();
    HttpFetchArgs args;
    args.method = kHttpDelete;
    args.noRedirect = true;
    args.extraHeaders = "Authorization:  Basic " + basicToken() + "\r\nDate: " + httpDateNow();
    std::string body = httpFetchText(apiRoot_ + "/" + bucket_ + std::string(path), args);
    // Already gone (an earlier delete whose answer was lost, a page the CDN
    // still shows): failing here would fail every retry.
    Result result = lastStatusCode(args.rawHeaders) == 404 ? Result{true, "200"} : restResult(body, args.rawHeaders);
    countStoreCall(StoreCall::Remove, result.ok, std::chrono::steady_clock::now() - start);
    return result;
}

bool StorageClient::purge(std::string_view urls) const {
    auto start = std::chrono::steady_clock::now();
    std::string list;
    // Each comma becomes the two characters backslash and n. For example, "u1,u2" becomes "u1\nu2"
    // with a literal backslash.
    for (char c : urls) {
        if (c == ',')
            list += "\\n";
        else
            list.push_back(c);
    }
    // Read once, so the signature and the Date header carry the same value.
    const std::string date = httpDateNow();
    HttpFetchArgs args;
    args.method = kHttpPost;
    args.noRedirect = true;
    args.bodyBytes = "purge=" + list;
    args.extraHeaders = "Authorization: UpYun " + bucket_ + ":" + user_ + ":" +
                        purgeSignature(list, bucket_, date, password_) + "\r\nDate: " + date;
    std::string answer = utf8ToGbk(httpFetchBytes(purgeRoot_ + "/purge/", args));
    // Only an answer that begins with this prefix counts as accepted. Any other text, an empty
    // answer included, is a failure.
    bool ok = answer.compare(0, 6, "{\"inva") == 0;
    countStoreCall(StoreCall::Purge, ok, std::chrono::steady_clock::now() - start);
    return ok;
}

}  // namespace raven::linkwisp
