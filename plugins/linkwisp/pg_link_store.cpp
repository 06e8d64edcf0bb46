#include "plugins/linkwisp/pg_link_store.h"

#include "common/encoding.h"
#include "plugins/linkwisp/db_url.h"

namespace raven::linkwisp {
namespace {

// First key of every advisory lock this store takes, so that other users of
// advisory locks in the same database do not contend with ours.
constexpr const char *kLockPath = "SELECT pg_advisory_xact_lock(1819044215, hashtext($1))";

std::string utf8(std::string_view gbk) { return gbkToUtf8Text(gbk); }

// Runs sql on the lease; when the connection turns out to be broken (server
// restarted, backend ended), opens a new one and runs it once more. Only for
// a first statement, whose repetition changes nothing. A server that did not
// answer in time is not tried again: the caller has waited long enough.
PgResult execFirst(PgPool::Lease &lease, const std::string &sql, const PgParams &params = {}) {
    PgResult result = lease->exec(sql, params);
    std::string error;
    if (result.ok() || lease->healthy() || lease->timedOut() || !lease.reopen(error)) return result;
    return lease->exec(sql, params);
}

// One transaction, rolled back unless committed.
class Transaction {
public:
    explicit Transaction(PgPool::Lease &lease) : lease_(lease) { begun_ = execFirst(lease_, "BEGIN").ok(); }
    ~Transaction() {
        if (begun_ && lease_) lease_->exec("ROLLBACK");
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // Begun, and the path's lock taken.
    bool lockPath(std::string_view suUrl) { return begun_ && lease_->exec(kLockPath, {utf8(suUrl)}).ok(); }
    bool commit() {
        if (!begun_) return false;
        begun_ = false;
        return lease_->exec("COMMIT").ok();
    }

private:
    PgPool::Lease &lease_;
    bool begun_ = false;
};

}  // namespace

PgLinkStore::PgLinkStore(std::string url, PgLimits limits, std::size_t poolSize)
    : password_(dbUrlPassword(url)), pool_(std::move(url), limits, poolSize) {}

bool PgLinkStore::probe(std::string &problem) {
    std::string error;
    PgPool::Lease lease = pool_.acquire(error);
    if (lease) {
        PgResult r = execFirst(lease, "SELECT id, su_url, \"authKey\", \"setKey\", time_creat FROM su_url LIMIT 1");
        if (r.ok()) return true;
        error = lease && !lease->healthy() ? lease->lastError() : r.error();
    }
    problem = scrubbedLine(error, password_);
    return false;
}

LinkStore::CreateOutcome PgLinkStore::createLink(std::string_view suUrl, std::string_view authKey,
                                                 std::string_view setKey, std::string_view timeCreat) {
    std::string error;
    PgPool::Lease lease = pool_.acquire(error);
    if (!lease) return CreateOutcome::Failed;
    Transaction transaction(lease);
    if (!transaction.lockPath(suUrl)) return CreateOutcome::Failed;
    PgResult inserted = lease->exec(
        "INSERT INTO su_url (su_url, \"authKey\", \"setKey\", time_creat) SELECT $1, $2, $3, $4 "
        "WHERE NOT EXISTS (SELECT 1 FROM su_url WHERE su_url = $1)",
        {utf8(suUrl), utf8(authKey), utf8(setKey), utf8(timeCreat)});
    if (!inserted.ok()) return CreateOutcome::Failed;
    if (inserted.affected() == 0) return CreateOutcome::AlreadyThere;
    return transaction.commit() ? CreateOutcome::Inserted : CreateOutcome::Failed;
}

std::optional<std::string> PgLinkStore::firstSetKey(std::string_view suUrl) {
    std::string error;
    PgPool::Lease lease = pool_.acquire(error);
    if (!lease) return std::nullopt;
    // One statement reads one snapshot: no lock needed for a read alone.
    PgResult r = execFirst(lease, "SELECT \"setKey\" FROM su_url WHERE su_url = $1 ORDER BY id LIMIT 1", {utf8(suUrl)});
    if (r.rows() != 1) return std::nullopt;
    return utf8ToGbk(r.text(0, 0));
}

LinkStore::RowOutcome PgLinkStore::changeKeys(std::string_view suUrl, std::string_view authKey,
                                              std::string_view setKey) {
    return onFirstRow(suUrl,
                      "UPDATE su_url SET \"authKey\" = $2, \"setKey\" = $3 "
                      "WHERE id = (SELECT id FROM su_url WHERE su_url = $1 ORDER BY id LIMIT 1)",
                      {utf8(suUrl), utf8(authKey), utf8(setKey)});
}

LinkStore::RowOutcome PgLinkStore::deleteFirst(std::string_view suUrl) {
    return onFirstRow(suUrl, "DELETE FROM su_url WHERE id = (SELECT id FROM su_url WHERE su_url = $1 ORDER BY id LIMIT 1)",
                      {utf8(suUrl)});
}

// One statement on the path's first row, under the path's lock: its snapshot
// sees every earlier change of the path.
LinkStore::RowOutcome PgLinkStore::onFirstRow(std::string_view suUrl, const std::string &statement,
                                              const PgParams &params) {
    std::string error;
    PgPool::Lease lease = pool_.acquire(error);
    if (!lease) return RowOutcome::Failed;
    Transaction transaction(lease);
    if (!transaction.lockPath(suUrl)) return RowOutcome::Failed;
    PgResult changed = lease->exec(statement, params);
    if (!changed.ok()) return RowOutcome::Failed;
    if (changed.affected() == 0) return RowOutcome::Missing;
    return transaction.commit() ? RowOutcome::Done : RowOutcome::Failed;
}

}  // namespace raven::linkwisp
