// The link store in table "su_url" of an existing SQLite file (data.db), the
// embedded default. Texts in and out are GBK; the file holds UTF-8. Values
// always travel as bound parameters.
//
// The LinkStore operations take serviceLock themselves. The row-level calls
// below them (openStore ... deleteLink) are not thread-safe: a caller of those
// holds nothing else that uses this object at the same time.
#pragma once

#include "plugins/linkwisp/link_store.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

struct sqlite3;

namespace raven::linkwisp {

class SqliteLinkStore final : public LinkStore {
public:
    SqliteLinkStore() = default;
    ~SqliteLinkStore() override;  // closeStore()

    // The LinkStore operations. A closed store finds nothing and stores
    // nothing: creates fail, changes and deletes find no row.
    CreateOutcome createLink(std::string_view suUrl, std::string_view authKey, std::string_view setKey,
                             std::string_view timeCreat) override;
    std::optional<std::string> firstSetKey(std::string_view suUrl) override;
    RowOutcome changeKeys(std::string_view suUrl, std::string_view authKey, std::string_view setKey) override;
    RowOutcome deleteFirst(std::string_view suUrl) override;

    // Opens an existing file (never creates one) and reads the columns of
    // "su_url"; on any failure the store stays closed.
    bool openStore(const std::string &databasePath);
    void closeStore();
    bool isOpen() const { return db_ != nullptr; }

    // Lowest row id whose "su_url" equals url exactly; none when closed.
    std::optional<std::int64_t> findFirst(std::string_view url);
    // "setKey" of the row; empty when the row, the column or the value is missing.
    std::string readSetKey(std::int64_t rowId);
    bool insertLink(std::string_view suUrl, std::string_view authKey, std::string_view setKey,
                    std::string_view timeCreat);
    bool updateKeys(std::int64_t rowId, std::string_view authKey, std::string_view setKey);
    bool deleteLink(std::int64_t rowId);

private:
    bool hasColumn(const char *name) const { return columns_.count(name) != 0; }
    RowOutcome onFirstRow(std::string_view suUrl, const std::function<bool(std::int64_t)> &write);

    // Across each LinkStore operation, so a lookup and the write that depends
    // on it are one step for this process; every write is also one IMMEDIATE
    // transaction, so no other connection (another settings generation,
    // another process on the same file) slips in between.
    std::mutex serviceLock_;
    sqlite3 *db_ = nullptr;
    std::set<std::string> columns_;  // columns of "su_url", learned at open
};

}  // namespace raven::linkwisp
