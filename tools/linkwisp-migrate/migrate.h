// Copies the rows of a Linkwisp data.db into the "su_url" table of a
// PostgreSQL database (schema-postgresql.sql), for an operator moving a host
// onto the shared store. Rows go in row-id order, so the first row of a path
// stays the first; values go as they are (UTF-8 text, NULL stays NULL), so
// hashed keys stay hashed and clear keys of older files still verify.
#pragma once

#include <string>

namespace raven::linkwisp {

struct MigrateRequest {
    std::string dataDb;   // an existing data.db, opened read-only
    std::string url;      // the PostgreSQL connection setting
    bool append = false;  // copy even into a table that already has rows
};

struct MigrateReport {
    long rows = 0;        // rows copied
    long hashedKeys = 0;  // authKey and setKey values stored as hashes
    long clearKeys = 0;   // non-empty keys in the clear (older files)
    std::string error;    // why it failed; never holds the password
};

enum class MigrateOutcome { Copied, TargetNotEmpty, Failed };

// One transaction: everything is copied or nothing. The table is locked
// against writers (hosts already running on it wait) while it is checked for
// rows and filled.
MigrateOutcome migrateLinks(const MigrateRequest &request, MigrateReport &report);

}  // namespace raven::linkwisp
