/*
 * Copies every row of a SQLite file's su_url table into a PostgreSQL table of the same name, in
 * one transaction. migrateLinks opens the source read-only and gets a SELECT from selectRows that
 * reads a column the file lacks as NULL. It then connects, begins, locks the target, checks its
 * row count and inserts row by row, counting keys with countKey. Each failure goes through the
 * failed lambda, which zeroes the counts and scrubs the password from the message. The SQLite
 * handle and statement are held by unique_ptrs with the library's close and finalize functions, so
 * every early return releases them.
 */
#include "tools/linkwisp-migrate/migrate.h"

#include "plugins/linkwisp/db_url.h"
#include "plugins/linkwisp/pg_connection.h"

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <set>

namespace raven::linkwisp {
namespace {

// A non-empty key that starts with this prefix counts as hashed; any other non-empty key counts as
// clear.
constexpr std::string_view kHashPrefix = "pbkdf2-sha256$";
// The order is fixed: index 0 to 3 of each fetched row becomes $1 to $4 of the INSERT. Index 0
// (su_url) is the one column a row may not leave NULL.
const char *const kColumns[] = {"su_url", "authKey", "setKey", "time_creat"};

using Sqlite = std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// When preparing fails, st stays nullptr and the returned pointer is empty, so callers test it as
// false instead of checking a return code.
SqliteStatement prepare(sqlite3 *db, const std::string &sql) {
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    return SqliteStatement(st, &sqlite3_finalize);
}

// The four columns in row-id order; a column the file lacks reads as NULL.
SqliteStatement selectRows(sqlite3 *db) {
    // Column 1 of table_info is the column name. A missing table gives no rows, so the set stays
    // empty.
    std::set<std::string> present;
    if (auto info = prepare(db, "PRAGMA table_info(\"su_url\")"))
        while (sqlite3_step(info.get()) == SQLITE_ROW)
            if (auto name = sqlite3_column_text(info.get(), 1)) present.insert(reinterpret_cast<const char *>(name));
    // Without an su_url column (or without the table) the empty statement tells migrateLinks the
    // file has no readable table.
    if (!present.count("su_url")) return SqliteStatement(nullptr, &sqlite3_finalize);
    std::string list;
    for (const char *c : kColumns) {
        if (!list.empty()) list += ", ";
        // For a file with only su_url and time_creat, the list becomes "su_url", NULL, NULL,
        // "time_creat", so every row still has four columns.
        list += present.count(c) ? "\"" + std::string(c) + "\"" : "NULL";
    }
    return prepare(db, "SELECT " + list + " FROM \"su_url\" ORDER BY rowid");
}

std::optional<std::string> column(sqlite3_stmt *st, int i) {
    // SQL NULL is kept apart from empty text so it reaches PostgreSQL as NULL.
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
    const unsigned char *text = sqlite3_column_text(st, i);
    // The text is fetched before its byte count, and the length comes from that count, so a value
    // holding a zero byte keeps all its bytes.
    return std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

void countKey(const std::optional<std::string> &key, MigrateReport &report) {
    // Null and empty keys count as neither hashed nor clear.
    if (!key || key->empty()) return;
    if (key->compare(0, kHashPrefix.size(), kHashPrefix) == 0)
        ++report.hashedKeys;
    else
        ++report.clearKeys;
}

}  // namespace

MigrateOutcome migrateLinks(const MigrateRequest &request, MigrateReport &report) {
    report = {};
    // The password is taken out once, up front, so any message (including ones from the drivers)
    // can be scrubbed of it.
    const std::string password = dbUrlPassword(request.url);
    auto failed = [&](const std::string &why) {
        // The counts are reset so a failed report never shows rows that were never committed.
        report.rows = report.hashedKeys = report.clearKeys = 0;
        report.error = scrubbedLine(why, password);
        return MigrateOutcome::Failed;
    };

    sqlite3 *raw = nullptr;
    int opened = sqlite3_open_v2(request.dataDb.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // The handle is wrapped before the result is checked: sqlite3_open_v2 may hand back a handle
    // even on failure. That handle is needed for sqlite3_errmsg and still has to be closed.
    Sqlite source(raw, &sqlite3_close_v2);
    if (opened != SQLITE_OK) return failed("cannot open " + request.dataDb + ": " + sqlite3_errmsg(raw));
    SqliteStatement rows = selectRows(source.get());
    if (!rows) return failed(request.dataDb + " has no readable table su_url");

    PgLimits limits;
    limits.connectTimeoutSeconds = 10;
    limits.statementTimeoutMs = 60000;  // waiting for the table lock behind running hosts
    std::string error;
    auto target = PgConnection::open(request.url, limits, error);
    // When the connection fails and the setting itself cannot be read, that fixed message is given
    // instead of the connection error.
    if (!target && !dbUrlReadable(request.url)) return failed(kUnreadableSetting);
    if (!target) return failed("cannot connect to " + describeDbUrl(request.url) + ": " + error);
    if (!target->exec("BEGIN").ok()) return failed(target->lastError());
    // Hosts may keep reading; no row of theirs lands between ours.
    PgResult locked = target->exec("LOCK TABLE su_url IN SHARE ROW EXCLUSIVE MODE");
    if (!locked.ok()) return failed(locked.error());
    PgResult count = target->exec("SELECT count(*) FROM su_url");
    if (count.rows() != 1) return failed(count.error());
    // The count comes back as text. A table with rows stops the copy before any insert unless
    // append is set.
    if (count.text(0, 0) != "0" && !request.append) return MigrateOutcome::TargetNotEmpty;

    int step;
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
        PgParams values;
        for (int i = 0; i < 4; ++i) values.push_back(column(rows.get(), i));
        // report.rows counts the rows already inserted, so report.rows + 1 is the 1-based number
        // of this row in the file.
        if (!values[0]) return failed("row " + std::to_string(report.rows + 1) + " has no su_url");
        PgResult inserted = target->exec(
            "INSERT INTO su_url (su_url, \"authKey\", \"setKey\", time_creat) VALUES ($1, $2, $3, $4)", values);
        if (!inserted.ok())
            return failed("row " + std::to_string(report.rows + 1) + " (" + *values[0] + "): " +
                          (inserted.error() == "no result" ? "holds a zero byte" : inserted.error()));
        ++report.rows;
        countKey(values[1], report);
        countKey(values[2], report);
    }
    // The loop also ends on a read error. Anything but SQLITE_DONE fails before COMMIT, so no row
    // of a half-read file is committed.
    if (step != SQLITE_DONE) return failed(std::string("reading ") + request.dataDb + ": " + sqlite3_errmsg(source.get()));
    // Only this COMMIT makes the inserted rows visible. If it fails, failed() clears the counts
    // gathered in the loop.
    PgResult committed = target->exec("COMMIT");
    if (!committed.ok()) return failed(committed.error());
    return MigrateOutcome::Copied;
}

}  // namespace raven::linkwisp
