/*
 * Answers devstore's requests without sockets: handle routes each one by method and target to
 * uploads and deletes, CDN purges, form pages or published pages. Uploads and deletes need Basic
 * credentials and a recent Date; purges need a Date and a signature made from the shared password.
 * Files live under root/bucket and are reached only through paths that decodeStorePath has vetted.
 * The only shared state is the temp-name counter and the purge-log mutex.
 */
#include "tools/devstore/dev_store.h"

#include "tools/devstore/form_pages.h"
#include "common/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace raven::devstore {
namespace {

namespace fs = std::filesystem;

// CRYPTO_memcmp takes the same time whichever byte differs; it needs equal lengths, so a size
// mismatch returns false first.
bool sameSecret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Content-Type is set only when there is a body or a non-200 status, so an empty 200 from PUT or
// DELETE has none; prepare_payload sets Content-Length.
Response answer(const Request &request, http::status status, std::string body,
                std::string_view contentType = "application/json") {
    Response res{status, request.version()};
    res.set(http::field::server, "devstore");
    if (!body.empty() || status != http::status::ok) res.set(http::field::content_type, std::string(contentType));
    res.keep_alive(request.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

// The message goes into the JSON unescaped, so it must hold no quote or backslash; every caller
// passes a fixed string.
Response refusal(const Request &request, http::status status, int code, std::string_view message) {
    return answer(request, status,
                  "{\"msg\":\"" + std::string(message) + "\",\"code\":" + std::to_string(code) + "}");
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Opened at the end so that tellg gives the size; the text is cut to gcount if fewer bytes came.
std::optional<std::string> readWholeFile(const fs::path &path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace

// The whole text must match the format, and the fields are read as UTC. Example: "Sun, 06 Nov 1994
// 08:49:37 GMT" is 9075 days plus 31777 seconds, 784111777.
std::optional<std::time_t> parseHttpDate(std::string_view text) {
    std::string s(text);
    std::tm tm{};
    const char *end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return std::nullopt;
    return timegm(&tm);
}

// Decoding comes before the segment check, so "/a/%2E%2E/b" becomes "/a/../b" and is refused; the
// query is dropped undecoded.
std::optional<std::string> decodeStorePath(std::string_view target) {
    std::size_t query = target.find('?');
    if (query != std::string_view::npos) target = target.substr(0, query);
    if (target.empty() || target.front() != '/') return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] != '%') {
            out.push_back(target[i]);
            continue;
        }
        // A '%' needs two hex digits after it, both inside target, so "/a%4" fails.
        if (i + 2 >= target.size() || hexDigit(target[i + 1]) < 0 || hexDigit(target[i + 2]) < 0) return std::nullopt;
        out.push_back(static_cast<char>(hexDigit(target[i + 1]) * 16 + hexDigit(target[i + 2])));
        i += 2;
    }
    // Each '/' closes a segment, and so does the end, so "/" or a trailing slash leaves an empty
    // segment and fails; NUL and backslash fail too.
    std::size_t start = 1;
    for (std::size_t i = 1; i <= out.size(); ++i) {
        if (i < out.size() && out[i] != '/') {
            if (out[i] == '\0' || out[i] == '\\') return std::nullopt;
            continue;
        }
        std::string_view segment = std::string_view(out).substr(start, i - start);
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        start = i + 1;
    }
    return out;
}

DevStore::DevStore(DevStoreConfig config) : config_(std::move(config)) {
    std::error_code ec;
    fs::create_directories(fs::path(config_.root) / config_.bucket, ec);
}

// PUT and DELETE drop the bucket prefix but keep its last slash: for bucket "b", "/b/x.html" gives
// "/x.html". GET and HEAD targets are matched whole, query included.
Response DevStore::handle(const Request &request) {
    std::string_view target(request.target().data(), request.target().size());
    const std::string bucketPrefix = "/" + config_.bucket + "/";
    switch (request.method()) {
    case http::verb::put:
    case http::verb::delete_:
        if (target.substr(0, bucketPrefix.size()) != bucketPrefix)
            return refusal(request, http::status::not_found, 40400001, "bucket not exist");
        return restRequest(request, target.substr(bucketPrefix.size() - 1));
    case http::verb::post:
        if (target == "/purge/" || target == "/purge") return purgeRequest(request);
        return refusal(request, http::status::not_found, 40400000, "not found");
    case http::verb::get:
    case http::verb::head:
        if (target == "/form/creat" || target == "/form/set") return formPage(request, target == "/form/creat");
        if (target == "/")
            return answer(request, http::status::ok, indexPage(), "text/html; charset=utf-8");
        return publicPage(request, target);
    default:
        return refusal(request, http::status::method_not_allowed, 40500000, "method not allowed");
    }
}

// Skew is the clock minus the Date, so an old request gives a positive value. Example: a Date 31
// minutes old gives 1860, beyond 1800, and is refused.
std::optional<std::string> DevStore::dateProblem(const Request &request) const {
    auto it = request.find(http::field::date);
    if (it == request.end()) return "need date header";
    auto when = parseHttpDate(std::string_view(it->value().data(), it->value().size()));
    if (!when) return "date format error";
    long skew = static_cast<long>(std::time(nullptr) - *when);
    if (skew > kDateToleranceSeconds || skew < -kDateToleranceSeconds) return "date offset error";
    return std::nullopt;
}

// The checks run credentials, then Date, then path, so a request that fails several gets the first
// refusal.
Response DevStore::restRequest(const Request &request, std::string_view path) {
    auto auth = request.find(http::field::authorization);
    std::string_view value = auth == request.end() ? std::string_view()
                                                   : std::string_view(auth->value().data(), auth->value().size());
    value = trim(value);
    if (value.substr(0, 6) != "Basic " || !sameSecret(trim(value.substr(6)), base64Encode(config_.user + ":" + config_.password)))
        return refusal(request, http::status::unauthorized, 40100002, "user need permission");
    if (auto problem = dateProblem(request)) return refusal(request, http::status::unauthorized, 40100005, *problem);

    auto decoded = decodeStorePath(path);
    if (!decoded) return refusal(request, http::status::bad_request, 40000001, "invalid path");
    // substr(1) drops the leading slash so the join stays below root/bucket; no segment can be
    // "..", so nothing climbs out.
    const fs::path file = fs::path(config_.root) / config_.bucket / decoded->substr(1);
    std::error_code ec;

    // Only a regular file can be deleted; a directory, even an empty one, is answered as not
    // found.
    if (request.method() == http::verb::delete_) {
        if (!fs::is_regular_file(file, ec)) return refusal(request, http::status::not_found, 40400001, "file or directory not found");
        if (!fs::remove(file, ec)) return refusal(request, http::status::internal_server_error, 50000000, "remove failed");
        return answer(request, http::status::ok, "");
    }

    // The header must spell the body size exactly, so a chunked request, which has no
    // Content-Length, is refused.
    auto length = request.find(http::field::content_length);
    if (length == request.end() || length->value() != std::to_string(request.body().size()))
        return refusal(request, http::status::bad_request, 40000002, "content length mismatch");
    fs::create_directories(file.parent_path(), ec);
    // Written beside, then renamed: a concurrent GET sees the old page or the new one.
    fs::path temp = file;
    // The counter gives each write its own temp name, even for two uploads of one path at once.
    temp += ".devstore-" + std::to_string(tempCounter_.fetch_add(1)) + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << request.body();
        if (!out.flush()) {
            fs::remove(temp, ec);
            return refusal(request, http::status::conflict, 40900000, "cannot write file");
        }
    }
    // rename replaces an existing page in one step; if it fails, the temp file is removed and the
    // old page stays.
    fs::rename(temp, file, ec);
    if (ec) {
        fs::remove(temp, ec);
        return refusal(request, http::status::conflict, 40900000, "cannot write file");
    }
    return answer(request, http::status::ok, "");
}

std::string purgeSignature(std::string_view urls, std::string_view bucket, std::string_view date,
                           std::string_view password) {
    std::string text(urls);
    text.append("&").append(bucket).append("&").append(date).append("&").append(md5Hex(password));
    return md5Hex(text);
}

// dateIt is read only after dateProblem has passed, which needs the header. The signature covers
// the Date text as sent and the urls still form-encoded.
Response DevStore::purgeRequest(const Request &request) {
    auto dateIt = request.find(http::field::date);
    if (auto problem = dateProblem(request)) return refusal(request, http::status::unauthorized, 40100005, *problem);
    const std::string date(dateIt->value().data(), dateIt->value().size());
    const std::string &body = request.body();
    if (body.rfind("purge=", 0) != 0) return refusal(request, http::status::bad_request, 40000003, "need purge");
    const std::string urls = body.substr(6);

    auto auth = request.find(http::field::authorization);
    std::string_view value = auth == request.end() ? std::string_view()
                                                   : std::string_view(auth->value().data(), auth->value().size());
    value = trim(value);
    // The whole trimmed header is compared, so the "UpYun" word and the colons must match exactly.
    const std::string expected = "UpYun " + config_.bucket + ":" + config_.user + ":" +
                                 purgeSignature(urls, config_.bucket, date, config_.password);
    if (!sameSecret(value, expected))
        return refusal(request, http::status::unauthorized, 40100003, "sign error");

    {
        // One lock for both writes keeps each request's log line and console line from
        // interleaving with another's.
        std::lock_guard lock(purgeLogLock_);
        std::ofstream log(fs::path(config_.root) / "purge.log", std::ios::app | std::ios::binary);
        log << date << '\t' << urls << '\n';
        std::cout << "purge " << urls << std::endl;
    }
    return answer(request, http::status::ok, "{\"invalid_domain_of_url\":[]}");
}

// No credentials or Date are needed here. A bad path and a missing file give the same plain 404,
// and every page goes out as UTF-8 HTML.
Response DevStore::publicPage(const Request &request, std::string_view path) const {
    auto decoded = decodeStorePath(path);
    if (!decoded) return answer(request, http::status::not_found, "not found", "text/plain");
    auto page = readWholeFile(fs::path(config_.root) / config_.bucket / decoded->substr(1));
    if (!page) return answer(request, http::status::not_found, "not found", "text/plain");
    Response res = answer(request, http::status::ok, std::move(*page), "text/html; charset=utf-8");
    // HEAD keeps the full size in Content-Length but sends no body; the length is set after
    // clearing because prepare_payload had counted the body.
    if (request.method() == http::verb::head) {
        auto size = res.body().size();
        res.body().clear();
        res.content_length(size);
    }
    return res;
}

Response DevStore::formPage(const Request &request, bool creat) const {
    return answer(request, http::status::ok,
                  creat ? createFormPage(config_.hostUrl) : setFormPage(config_.hostUrl), "text/html; charset=utf-8");
}

}  // namespace raven::devstore
