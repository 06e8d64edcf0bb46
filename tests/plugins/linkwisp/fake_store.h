// A fake cloud store and public site for the plug-in's tests, on the shared
// test server. It checks every request the way the real service would and
// records each problem, so a test ends with EXPECT_TRUE(store.problems().empty()):
//   PUT/DELETE /BUCKET/PATH: "Basic " + base64(user:password), Date = now in
//     RFC 1123 GMT, and for PUT a Content-Length equal to the body size;
//   POST /purge/: Date, "UpYun bucket:user:" + md5(urls&bucket&date&md5(password)),
//     body "purge=" + urls;
//   GET /PATH: the page stored at /BUCKET/PATH, else 404.
#pragma once

#include "tests/common/test_http_server.h"

#include <openssl/evp.h>

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace raven::test {

class FakeStore {
public:
    FakeStore(std::string bucket, std::string user, std::string password)
        : bucket_(std::move(bucket)), user_(std::move(user)), password_(std::move(password)),
          server_([this](const ReceivedRequest &r) { return std::optional<std::string>(answer(r)); }) {}

    std::string root() const { return server_.url("").substr(0, server_.url("").size()); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

    // Answers the tests may change; the status line of PUT/DELETE and the purge body.
    void setRestStatus(std::string statusLine, std::string body = "") {
        std::lock_guard lock(mutex_);
        restStatus_ = std::move(statusLine);
        restBody_ = std::move(body);
    }
    void setPurgeAnswer(std::string body) {
        std::lock_guard lock(mutex_);
        purgeAnswer_ = std::move(body);
    }
    void publish(const std::string &path, const std::string &page) {
        std::lock_guard lock(mutex_);
        pages_[path] = page;
    }

    std::vector<std::string> problems() const {
        std::lock_guard lock(mutex_);
        return problems_;
    }
    std::vector<std::string> purges() const {
        std::lock_guard lock(mutex_);
        return purges_;
    }
    std::map<std::string, std::string> pages() const {
        std::lock_guard lock(mutex_);
        return pages_;
    }
    // "METHOD target" of every request, in arrival order.
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto &r : server_.requests()) {
            std::string line = r.requestLine();
            out.push_back(line.substr(0, line.rfind(' ')));
        }
        return out;
    }
    std::vector<ReceivedRequest> requests() const { return server_.requests(); }

    static std::string md5Hex(const std::string &bytes) {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
        std::string out;
        char hex[3];
        for (unsigned i = 0; i < n; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", d[i]);
            out += hex;
        }
        return out;
    }
    static std::string purgeSignature(const std::string &urls, const std::string &bucket, const std::string &date,
                                      const std::string &password) {
        return md5Hex(urls + "&" + bucket + "&" + date + "&" + md5Hex(password));
    }
    static std::string base64(const std::string &bytes) {
        std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

private:
    std::string answer(const ReceivedRequest &r) {
        std::string line = r.requestLine();
        std::string method = line.substr(0, line.find(' '));
        std::string target = line.substr(line.find(' ') + 1);
        target = target.substr(0, target.rfind(' '));
        std::lock_guard lock(mutex_);
        const std::string prefix = "/" + bucket_ + "/";
        if ((method == "PUT" || method == "DELETE") && target.rfind(prefix, 0) == 0) {
            std::string path = target.substr(prefix.size() - 1);
            expectOne(r, "Authorization", "Basic " + base64(user_ + ":" + password_), method);
            checkDate(r, method);
            if (method == "PUT") {
                expectOne(r, "Content-Length", std::to_string(r.body.size()), method);
                if (restStatus_.rfind("2", 0) == 0) pages_[path] = r.body;
            } else if (restStatus_.rfind("2", 0) == 0) {
                pages_.erase(path);
            }
            return httpResponse(restStatus_, "", restBody_);
        }
        if (method == "POST" && target == "/purge/") {
            std::string date = checkDate(r, method);
            if (r.body.rfind("purge=", 0) != 0) problems_.push_back("purge body " + r.body);
            std::string urls = r.body.substr(std::min<std::size_t>(6, r.body.size()));
            expectOne(r, "Authorization", "UpYun " + bucket_ + ":" + user_ + ":" + purgeSignature(urls, bucket_, date, password_),
                      method);
            purges_.push_back(urls);
            return httpResponse("200 OK", "", purgeAnswer_);
        }
        if (method == "GET") {
            auto it = pages_.find(target);
            if (it != pages_.end()) return httpResponse("200 OK", "", it->second);
            return httpResponse("404 Not Found", "", "not found");
        }
        problems_.push_back("unexpected " + line);
        return httpResponse("400 Bad Request", "", "");
    }

    // Holds mutex_.
    void expectOne(const ReceivedRequest &r, const std::string &name, const std::string &value,
                   const std::string &method) {
        auto values = r.values(name);
        if (values.size() != 1 || values.front() != value)
            problems_.push_back(method + " " + name + ": got " + (values.empty() ? "none" : values.front()) +
                                " (" + std::to_string(values.size()) + "), want " + value);
    }

    // Holds mutex_. The Date must be an RFC 1123 GMT date within two minutes of now.
    std::string checkDate(const ReceivedRequest &r, const std::string &method) {
        auto values = r.values("Date");
        if (values.size() != 1) {
            problems_.push_back(method + " has " + std::to_string(values.size()) + " Date headers");
            return {};
        }
        std::tm tm{};
        const char *end = strptime(values.front().c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        if (!end || *end) {
            problems_.push_back(method + " Date not RFC 1123 GMT: " + values.front());
            return values.front();
        }
        long skew = static_cast<long>(std::time(nullptr) - timegm(&tm));
        if (skew > 120 || skew < -120) problems_.push_back(method + " Date off by " + std::to_string(skew) + " s");
        return values.front();
    }

    const std::string bucket_, user_, password_;
    mutable std::mutex mutex_;  // guards everything below (server thread writes, test thread reads)
    std::string restStatus_ = "200 OK";
    std::string restBody_;
    std::string purgeAnswer_ = "{\"invalid_domain_of_url\":[]}";
    std::map<std::string, std::string> pages_;  // published pages by public path
    std::vector<std::string> problems_;
    std::vector<std::string> purges_;
    TestHttpServer server_;  // last: stops before the fields it uses go
};

}  // namespace raven::test
