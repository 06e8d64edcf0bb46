/*
 * Builds a Settings value from the plug-in's ini file. Text keys are copied as read, the two store
 * endpoints fall back to the service's public hosts, and superPassword is given a closing comma.
 * The three database numbers are parsed strictly and held to fixed ranges.
 */
#include "plugins/linkwisp/settings.h"

#include "common/profile.h"
#include "plugins/linkwisp/storage_client.h"

#include <algorithm>
#include <charconv>

namespace raven::linkwisp {
namespace {

// The whole text must be a number. Both "12x" and the empty text give the fallback, and the
// fallback is clamped too. For example, pool_size "40" gives 16 and "0" gives 1.
int boundedNumber(const std::string &text, int fallback, int lowest, int highest) {
    int value = fallback;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) value = fallback;
    return std::clamp(value, lowest, highest);
}

}  // namespace

Settings readSettings(const std::string &configPath) {
    Settings s;
    s.urlRoot = profileRead(configPath, "sys", "url_root");
    s.urlSet = profileRead(configPath, "sys", "url_set");
    s.urlBase = profileRead(configPath, "sys", "url_base");
    s.urlCreat = profileRead(configPath, "sys", "url_creat");
    s.superPassword = profileRead(configPath, "sys", "superPassword");
    // For example, "a,b" becomes "a,b,", and an empty value becomes ",".
    if (s.superPassword.empty() || s.superPassword.back() != ',') s.superPassword += ',';
    s.bucket = profileRead(configPath, "upyun", "bucket");
    s.user = profileRead(configPath, "upyun", "user");
    s.password = profileRead(configPath, "upyun", "password");
    s.apiRoot = profileRead(configPath, "upyun", "api_root");
    if (s.apiRoot.empty()) s.apiRoot = kDefaultApiRoot;
    s.purgeRoot = profileRead(configPath, "upyun", "purge_root");
    if (s.purgeRoot.empty()) s.purgeRoot = kDefaultPurgeRoot;
    s.dbUrl = profileRead(configPath, "db", "url");
    // The field's own default is the fallback, so a missing key keeps 4.
    s.dbPoolSize = boundedNumber(profileRead(configPath, "db", "pool_size"), s.dbPoolSize, 1, 16);
    s.dbConnectTimeoutSeconds =
        boundedNumber(profileRead(configPath, "db", "connect_timeout_seconds"), s.dbConnectTimeoutSeconds, 2, 5);
    s.dbStatementTimeoutMs =
        boundedNumber(profileRead(configPath, "db", "statement_timeout_ms"), s.dbStatementTimeoutMs, 100, 5000);
    return s;
}

}  // namespace raven::linkwisp
