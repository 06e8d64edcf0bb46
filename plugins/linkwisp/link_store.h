// The issued short paths, with their two keys and creation time: what the
// request handlers ask of a link store, whichever database holds it. Texts in
// and out are GBK. Each operation is one unit: the lookup and the change that
// depends on it happen together, so no other request (in this process or on
// another host sharing the database) slips in between.
//
// Thread-safe: handlers call from several worker threads at once; each
// implementation serialises what it must (SqliteLinkStore: serviceLock;
// PgLinkStore: a lock per short path inside the database).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace raven::linkwisp {

class LinkStore {
public:
    virtual ~LinkStore() = default;

    enum class CreateOutcome { Inserted, AlreadyThere, Failed };
    // What became of a change or delete of a path's first row.
    enum class RowOutcome { Done, Missing, Failed };

    // Adds the row unless one of suUrl exists.
    virtual CreateOutcome createLink(std::string_view suUrl, std::string_view authKey, std::string_view setKey,
                                     std::string_view timeCreat) = 0;
    // "setKey" of the first (oldest) row of suUrl: none when there is no row
    // or the store cannot be read, empty when the row has no key.
    virtual std::optional<std::string> firstSetKey(std::string_view suUrl) = 0;
    // New keys for the first row of suUrl.
    virtual RowOutcome changeKeys(std::string_view suUrl, std::string_view authKey, std::string_view setKey) = 0;
    // Removes the first row of suUrl.
    virtual RowOutcome deleteFirst(std::string_view suUrl) = 0;

protected:
    LinkStore() = default;
    LinkStore(const LinkStore &) = delete;
    LinkStore &operator=(const LinkStore &) = delete;
};

}  // namespace raven::linkwisp
