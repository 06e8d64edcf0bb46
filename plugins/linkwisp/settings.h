// The plug-in's own config.ini (GBK): section "sys" for the addresses and the
// authorisation codes, section "upyun" for the store's credentials and endpoints.
#pragma once

#include <string>

namespace raven::linkwisp {

struct Settings {
    std::string urlRoot;        // folder inside the bucket, part of every public URL
    std::string urlSet;         // the content-setting form page
    std::string urlBase;        // scheme and host of the published pages
    std::string urlCreat;       // the create form page
    std::string superPassword;  // authorisation codes, each followed by ","
    std::string bucket;
    std::string user;
    std::string password;
    std::string apiRoot;        // REST endpoint; HTTPS public host by default
    std::string purgeRoot;      // purge endpoint; HTTPS public host by default
};

// Reads configPath; a missing file or key gives the empty text (the two roots:
// the public hosts). superPassword always ends in ",".
Settings readSettings(const std::string &configPath);

}  // namespace raven::linkwisp
