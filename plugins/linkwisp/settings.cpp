#include "plugins/linkwisp/settings.h"

#include "common/profile.h"
#include "plugins/linkwisp/storage_client.h"

namespace raven::linkwisp {

Settings readSettings(const std::string &configPath) {
    Settings s;
    s.urlRoot = profileRead(configPath, "sys", "url_root");
    s.urlSet = profileRead(configPath, "sys", "url_set");
    s.urlBase = profileRead(configPath, "sys", "url_base");
    s.urlCreat = profileRead(configPath, "sys", "url_creat");
    s.superPassword = profileRead(configPath, "sys", "superPassword");
    if (s.superPassword.empty() || s.superPassword.back() != ',') s.superPassword += ',';
    s.bucket = profileRead(configPath, "upyun", "bucket");
    s.user = profileRead(configPath, "upyun", "user");
    s.password = profileRead(configPath, "upyun", "password");
    s.apiRoot = profileRead(configPath, "upyun", "api_root");
    if (s.apiRoot.empty()) s.apiRoot = kDefaultApiRoot;
    s.purgeRoot = profileRead(configPath, "upyun", "purge_root");
    if (s.purgeRoot.empty()) s.purgeRoot = kDefaultPurgeRoot;
    return s;
}

}  // namespace raven::linkwisp
