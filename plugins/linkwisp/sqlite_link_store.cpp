/*
 * Keeps short-path links in the "su_url" table of an existing SQLite file. openStore learns the
 * table's columns once, and every later statement names only columns that exist. Each LinkStore
 * operation holds serviceLock_ while it works. The writes also run in a BEGIN IMMEDIATE
 * transaction, find the path's lowest rowid with findFirst, and act on that row. Statement
 * finalises every prepared statement, and WriteTransaction rolls back on any early return. Text is
 * converted from GBK to UTF-8 when bound and back when read.
 */
#include "plugins/linkwisp/sqlite_link_store.h"

#include "common/encoding.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <vector>

namespace raven::linkwisp {
namespace {

// A connection meeting another connection's lock keeps retrying for up to this long before the
// call fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// One prepared statement, finalised on every path.
class Statement {
public:
    Statement(sqlite3 *db, const std::string &sql) {
        // A failed prepare leaves stmt_ null, which ok() reports. sqlite3_finalize on null does
        // nothing.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool ok() const { return stmt_ != nullptr; }
    sqlite3_stmt *get() const { return stmt_; }
    // Binds a GBK text as UTF-8.
    bool bindText(int index, std::string_view gbk) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes before the bind returns, so the local utf8
        // may die at the end of this method.
        std::string utf8 = gbkToUtf8Text(gbk);
        return sqlite3_bind_text(stmt_, index, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT) ==
               SQLITE_OK;
    }
    bool bindRowId(int index, std::int64_t rowId) { return sqlite3_bind_int64(stmt_, index, rowId) == SQLITE_OK; }

private:
    sqlite3_stmt *stmt_ = nullptr;
};

// One write transaction, taken at once (BEGIN IMMEDIATE: a read that a
// write depends on must not share the file with another writer); rolled back
// unless committed.
class WriteTransaction {
public:
    explicit WriteTransaction(sqlite3 *db) : db_(db) {
        // BEGIN IMMEDIATE takes the write lock now, waiting up to the busy timeout. If it fails,
        // begun_ stays false and nothing is rolled back.
        begun_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteTransaction() {
        if (begun_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;

    bool begun() const { return begun_; }
    bool commit() {
        if (!begun_ || sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
        // Cleared only after a successful COMMIT. A failed COMMIT leaves begun_ set, so the
        // destructor rolls back.
        begun_ = false;
        return true;
    }

private:
    sqlite3 *db_;
    bool begun_ = false;
};

bool fileExists(const std::string &path) {
    struct stat st {};
    // Only a regular file counts: a missing path or a directory fails.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

SqliteLinkStore::~SqliteLinkStore() { closeStore(); }

bool SqliteLinkStore::openStore(const std::string &databasePath) {
    closeStore();
    // Opening without SQLITE_OPEN_CREATE does not make a file either; this check also rejects a
    // directory.
    if (!fileExists(databasePath)) return false;
    if (sqlite3_open_v2(databasePath.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle in db_, which closeStore releases.
        closeStore();
        return false;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // table_info gives one row per column, with the name in column 1. A missing table gives no
    // rows and leaves columns_ empty.
    Statement info(db_, "PRAGMA table_info(\"su_url\")");
    if (info.ok()) {
        while (sqlite3_step(info.get()) == SQLITE_ROW) {
            const unsigned char *name = sqlite3_column_text(info.get(), 1);
            if (name) columns_.insert(reinterpret_cast<const char *>(name));
        }
    }
    // The table must exist and be readable.
    Statement probe(db_, "SELECT rowid FROM \"su_url\" LIMIT 1");
    // An empty table steps to SQLITE_DONE and still counts as readable; only SQLITE_ERROR rejects
    // the file.
    if (columns_.empty() || !probe.ok() || sqlite3_step(probe.get()) == SQLITE_ERROR) {
        closeStore();
        return false;
    }
    return true;
}

void SqliteLinkStore::closeStore() {
    columns_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

std::optional<std::int64_t> SqliteLinkStore::findFirst(std::string_view url) {
    // Without an "su_url" column no row can match.
    if (!db_ || !hasColumn("su_url")) return std::nullopt;
    // A path may appear in several rows; the lowest rowid is the one every operation uses. The
    // comparison is exact, on the UTF-8 text.
    Statement st(db_, "SELECT rowid FROM \"su_url\" WHERE \"su_url\" = ?1 ORDER BY rowid LIMIT 1");
    if (!st.ok() || !st.bindText(1, url)) return std::nullopt;
    if (sqlite3_step(st.get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(st.get(), 0);
}

std::string SqliteLinkStore::readSetKey(std::int64_t rowId) {
    if (!db_ || !hasColumn("setKey")) return {};
    Statement st(db_, "SELECT \"setKey\" FROM \"su_url\" WHERE rowid = ?1");
    if (!st.ok() || !st.bindRowId(1, rowId)) return {};
    if (sqlite3_step(st.get()) != SQLITE_ROW) return {};
    const unsigned char *text = sqlite3_column_text(st.get(), 0);
    // A NULL "setKey" reads as the empty text.
    if (!text) return {};
    return utf8ToGbk(std::string_view(reinterpret_cast<const char *>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 0))));
}

bool SqliteLinkStore::insertLink(std::string_view suUrl, std::string_view authKey, std::string_view setKey,
                           std::string_view timeCreat) {
    if (!db_) return false;
    // Only the columns the table has; the others keep their defaults.
    const std::pair<const char *, std::string_view> values[] = {
        {"su_url", suUrl}, {"authKey", authKey}, {"setKey", setKey}, {"time_creat", timeCreat}};
    std::string names, marks;
    std::vector<std::string_view> bound;
    // For example, a table with only "su_url" and "setKey" gives ("su_url", "setKey") VALUES (?1,
    // ?2), with bound holding suUrl and setKey.
    for (const auto &[name, value] : values) {
        if (!hasColumn(name)) continue;
        if (!bound.empty()) {
            names += ", ";
            marks += ", ";
        }
        names += std::string("\"") + name + "\"";
        marks += "?" + std::to_string(bound.size() + 1);
        bound.push_back(value);
    }
    // A table with none of the four columns takes no insert.
    if (bound.empty()) return false;
    Statement st(db_, "INSERT INTO \"su_url\" (" + names + ") VALUES (" + marks + ")");
    if (!st.ok()) return false;
    for (std::size_t i = 0; i < bound.size(); ++i)
        if (!st.bindText(static_cast<int>(i + 1), bound[i])) return false;
    return sqlite3_step(st.get()) == SQLITE_DONE;
}

LinkStore::CreateOutcome SqliteLinkStore::createLink(std::string_view suUrl, std::string_view authKey,
                                               std::string_view setKey, std::string_view timeCreat) {
    std::lock_guard lock(serviceLock_);
    if (!db_) return CreateOutcome::Failed;
    WriteTransaction transaction(db_);
    if (!transaction.begun()) return CreateOutcome::Failed;
    // Returning here leaves the transaction begun, so its destructor rolls it back and nothing is
    // written.
    if (findFirst(suUrl)) return CreateOutcome::AlreadyThere;
    // A failed insert or a failed commit both roll back through the destructor.
    if (!insertLink(suUrl, authKey, setKey, timeCreat) || !transaction.commit()) return CreateOutcome::Failed;
    return CreateOutcome::Inserted;
}

std::optional<std::string> SqliteLinkStore::firstSetKey(std::string_view suUrl) {
    // A read only, so it takes the lock but opens no transaction.
    std::lock_guard lock(serviceLock_);
    auto row = findFirst(suUrl);
    if (!row) return std::nullopt;
    return readSetKey(*row);
}

LinkStore::RowOutcome SqliteLinkStore::changeKeys(std::string_view suUrl, std::string_view authKey,
                                                  std::string_view setKey) {
    return onFirstRow(suUrl, [&](std::int64_t row) { return updateKeys(row, authKey, setKey); });
}

LinkStore::RowOutcome SqliteLinkStore::deleteFirst(std::string_view suUrl) {
    return onFirstRow(suUrl, [&](std::int64_t row) { return deleteLink(row); });
}

// The lookup and the write in one transaction, so the row written is still
// the first of its path.
LinkStore::RowOutcome SqliteLinkStore::onFirstRow(std::string_view suUrl,
                                                  const std::function<bool(std::int64_t)> &write) {
    std::lock_guard lock(serviceLock_);
    // A closed store reports Missing, as if the path had no row.
    if (!db_) return RowOutcome::Missing;
    WriteTransaction transaction(db_);
    if (!transaction.begun()) return RowOutcome::Failed;
    auto row = findFirst(suUrl);
    if (!row) return RowOutcome::Missing;
    // A write that returns false also ends in rollback, not in a partial commit.
    if (!write(*row) || !transaction.commit()) return RowOutcome::Failed;
    return RowOutcome::Done;
}

bool SqliteLinkStore::updateKeys(std::int64_t rowId, std::string_view authKey, std::string_view setKey) {
    if (!db_) return false;
    std::string sets;
    std::vector<std::string_view> bound;
    if (hasColumn("authKey")) {
        sets += "\"authKey\" = ?1";
        bound.push_back(authKey);
    }
    if (hasColumn("setKey")) {
        // Numbering follows the columns present: with both columns, authKey is ?1, setKey ?2 and
        // rowid ?3; without "authKey", setKey is ?1 and rowid ?2.
        sets += bound.empty() ? "" : ", ";
        sets += "\"setKey\" = ?" + std::to_string(bound.size() + 1);
        bound.push_back(setKey);
    }
    if (bound.empty()) return false;
    Statement st(db_, "UPDATE \"su_url\" SET " + sets + " WHERE rowid = ?" + std::to_string(bound.size() + 1));
    if (!st.ok()) return false;
    for (std::size_t i = 0; i < bound.size(); ++i)
        if (!st.bindText(static_cast<int>(i + 1), bound[i])) return false;
    if (!st.bindRowId(static_cast<int>(bound.size() + 1), rowId)) return false;
    // Success needs exactly one changed row, not merely a statement that ran.
    return sqlite3_step(st.get()) == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

bool SqliteLinkStore::deleteLink(std::int64_t rowId) {
    if (!db_) return false;
    Statement st(db_, "DELETE FROM \"su_url\" WHERE rowid = ?1");
    if (!st.ok() || !st.bindRowId(1, rowId)) return false;
    // As with updateKeys, exactly one row must be removed for success.
    return sqlite3_step(st.get()) == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

}  // namespace raven::linkwisp
