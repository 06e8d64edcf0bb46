// The plug-in's own config.ini (GBK): section "sys" for the addresses and the
// authorisation codes, section "upyun" for the store's credentials and
// endpoints, section "db" for a shared PostgreSQL link table.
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
    std::string dbUrl;          // PostgreSQL connection; empty: data.db beside config.ini
    int dbPoolSize = 4;         // connections per settings generation, 1..16
    // Each below the host's 10-second limit on a request's head, so a silent
    // database answers "error store" before the visitor's request times out.
    int dbConnectTimeoutSeconds = 3;  // 2..5 (libpq counts a 1 as 2)
    int dbStatementTimeoutMs = 4000;  // 100..5000, every statement and every wait for a pool connection
};

// Reads configPath; a missing file or key gives the empty text (the two roots:
// the public hosts). superPassword always ends in ",". The numbers of "db"
// keep their defaults when missing or not a number, and are held to their ranges.
Settings readSettings(const std::string &configPath);

}  // namespace raven::linkwisp
