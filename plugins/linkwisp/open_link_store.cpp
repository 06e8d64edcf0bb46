#include "plugins/linkwisp/open_link_store.h"

#include "plugins/linkwisp/db_url.h"
#include "plugins/linkwisp/pg_link_store.h"
#include "plugins/linkwisp/sqlite_link_store.h"

namespace raven::linkwisp {

std::unique_ptr<LinkStore> openLinkStore(const Settings &settings, const std::string &pluginFolder,
                                         std::string &problem) {
    if (settings.dbUrl.empty()) {
        auto store = std::make_unique<SqliteLinkStore>();
        store->openStore(pluginFolder + "/data.db");  // a closed store finds and stores nothing
        return store;
    }
    PgLimits limits;
    limits.connectTimeoutSeconds = settings.dbConnectTimeoutSeconds;
    limits.statementTimeoutMs = settings.dbStatementTimeoutMs;
    // Nothing of a setting that does not parse is shown: it may hold the password.
    if (!dbUrlReadable(settings.dbUrl)) problem = std::string("link store unreachable: ") + kUnreadableSetting;
    auto store = std::make_unique<PgLinkStore>(settings.dbUrl, limits, static_cast<std::size_t>(settings.dbPoolSize));
    // Still handed out: every request tries again, so the store works as soon
    // as the server or the table is there.
    std::string reason;
    if (problem.empty() && !store->probe(reason)) problem = "link store unreachable: " + describeDbUrl(settings.dbUrl) + " (" + reason + ")";
    return store;
}

}  // namespace raven::linkwisp
