// The link store in table "su_url" of a PostgreSQL database that several
// hosts share (schema-postgresql.sql). Rows are ordered by their "id": the
// first row of a path is the oldest. Texts in and out are GBK; the database
// holds UTF-8.
//
// Every lookup and the change that depends on it run in one transaction that
// first takes a transaction-scoped advisory lock on the path, so creates,
// changes and deletes of one path, from any host, never interleave. Nothing
// is cached: every operation asks the database.
//
// Thread-safe: each operation leases its own connection from pool_.
#pragma once

#include "plugins/linkwisp/link_store.h"
#include "plugins/linkwisp/pg_pool.h"

#include <string>

namespace raven::linkwisp {

class PgLinkStore final : public LinkStore {
public:
    PgLinkStore(std::string url, PgLimits limits, std::size_t poolSize);

    // The server answers and "su_url" can be read; else the reason, with
    // the setting's password scrubbed out.
    bool probe(std::string &problem);

    CreateOutcome createLink(std::string_view suUrl, std::string_view authKey, std::string_view setKey,
                             std::string_view timeCreat) override;
    std::optional<std::string> firstSetKey(std::string_view suUrl) override;
    RowOutcome changeKeys(std::string_view suUrl, std::string_view authKey, std::string_view setKey) override;
    RowOutcome deleteFirst(std::string_view suUrl) override;

private:
    RowOutcome onFirstRow(std::string_view suUrl, const std::string &statement, const PgParams &params);

    const std::string password_;  // only to scrub it out of error texts
    PgPool pool_;
};

}  // namespace raven::linkwisp
