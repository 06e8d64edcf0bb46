#include "plugins/linkwisp/db_url.h"

#include <libpq-fe.h>

#include <map>
#include <memory>

namespace raven::linkwisp {
namespace {

constexpr std::size_t kMaxLineBytes = 200;

// Keyword -> value of every option the setting gives; false when unparsable.
bool parseSetting(const std::string &url, std::map<std::string, std::string> &out) {
    char *error = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfoParse(url.c_str(), &error),
                                                                         &PQconninfoFree);
    if (error) PQfreemem(error);  // may quote the setting: never shown
    if (!options) return false;
    for (PQconninfoOption *o = options.get(); o->keyword; ++o)
        if (o->val && *o->val) out[o->keyword] = o->val;
    return true;
}

std::string valueOr(const std::map<std::string, std::string> &options, const char *key, const char *fallback) {
    auto it = options.find(key);
    return it == options.end() ? fallback : it->second;
}

}  // namespace

bool dbUrlReadable(const std::string &url) {
    std::map<std::string, std::string> o;
    return parseSetting(url, o);
}

std::string describeDbUrl(const std::string &url) {
    std::map<std::string, std::string> o;
    if (!parseSetting(url, o)) return "(unreadable connection setting)";
    std::string text = "postgresql://" + valueOr(o, "user", "");
    if (o.count("password")) text += ":****";
    if (o.count("user") || o.count("password")) text += "@";
    text += valueOr(o, "host", valueOr(o, "hostaddr", "").c_str());
    if (o.count("port")) text += ":" + o["port"];
    return text + "/" + valueOr(o, "dbname", "");
}

std::string dbUrlPassword(const std::string &url) {
    std::map<std::string, std::string> o;
    if (!parseSetting(url, o)) return {};
    return valueOr(o, "password", "");
}

std::string scrubbedLine(std::string_view text, std::string_view secret) {
    std::string line(text.substr(0, text.find('\n')));
    if (!secret.empty())
        for (std::size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 4))
            line.replace(at, secret.size(), "****");
    if (line.size() > kMaxLineBytes) line.resize(kMaxLineBytes);
    return line;
}

}  // namespace raven::linkwisp
