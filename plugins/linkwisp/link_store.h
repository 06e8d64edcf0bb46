// The issued short paths, with their two keys and creation time, in table
// "su_url" of an existing SQLite file. Texts in and out are GBK; the file holds
// UTF-8. Values always travel as bound parameters.
//
// Not thread-safe by itself: every caller holds the plug-in's serviceLock for
// each operation and across a lookup and the write that depends on it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

struct sqlite3;

namespace raven::linkwisp {

class LinkStore {
public:
    LinkStore() = default;
    ~LinkStore();  // closeStore()
    LinkStore(const LinkStore &) = delete;
    LinkStore &operator=(const LinkStore &) = delete;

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

    enum class CreateOutcome { Inserted, AlreadyThere, Failed };
    // A create: adds the row unless one of suUrl exists. The lookup and the
    // insert are one IMMEDIATE transaction, so no other connection (another
    // settings generation, another process on the same file) slips a row of
    // the same path in between; callers still hold serviceLock.
    CreateOutcome createLink(std::string_view suUrl, std::string_view authKey, std::string_view setKey,
                             std::string_view timeCreat);
    bool updateKeys(std::int64_t rowId, std::string_view authKey, std::string_view setKey);
    bool deleteLink(std::int64_t rowId);

private:
    bool hasColumn(const char *name) const { return columns_.count(name) != 0; }

    sqlite3 *db_ = nullptr;
    std::set<std::string> columns_;  // columns of "su_url", learned at open
};

}  // namespace raven::linkwisp
