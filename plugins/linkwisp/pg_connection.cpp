#include "plugins/linkwisp/pg_connection.h"

#include <libpq-fe.h>

#include <cstdlib>

namespace raven::linkwisp {

PgResult::~PgResult() { PQclear(result_); }

PgResult &PgResult::operator=(PgResult &&other) noexcept {
    if (this != &other) {
        PQclear(result_);
        result_ = other.result_;
        other.result_ = nullptr;
    }
    return *this;
}

bool PgResult::ok() const {
    if (!result_) return false;
    ExecStatusType status = PQresultStatus(result_);
    return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

int PgResult::rows() const { return ok() ? PQntuples(result_) : 0; }

long PgResult::affected() const {
    if (!ok()) return 0;
    const char *count = PQcmdTuples(result_);
    return count && *count ? std::strtol(count, nullptr, 10) : 0;
}

bool PgResult::isNull(int row, int column) const {
    return !ok() || row >= PQntuples(result_) || column >= PQnfields(result_) || PQgetisnull(result_, row, column);
}

std::string PgResult::text(int row, int column) const {
    if (isNull(row, column)) return {};
    return std::string(PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

std::string PgResult::error() const { return result_ ? PQresultErrorMessage(result_) : "no result"; }

std::unique_ptr<PgConnection> PgConnection::open(const std::string &url, const PgLimits &limits, std::string &error) {
    // Words after the URL override what it says: our limits and encoding win.
    const std::string connectTimeout = std::to_string(limits.connectTimeoutSeconds);
    // Unacknowledged bytes on a silent network fail the call instead of hanging it.
    const std::string userTimeout = std::to_string(limits.statementTimeoutMs + 1000);
    const char *keywords[] = {"dbname", "connect_timeout", "client_encoding", "application_name", "tcp_user_timeout",
                              nullptr};
    const char *values[] = {url.c_str(), connectTimeout.c_str(), "UTF8", "linkwisp", userTimeout.c_str(), nullptr};
    pg_conn *raw = PQconnectdbParams(keywords, values, 1);
    if (!raw) {
        error = "out of memory";
        return nullptr;
    }
    std::unique_ptr<PgConnection> conn(new PgConnection(raw));
    if (PQstatus(raw) != CONNECTION_OK) {
        error = PQerrorMessage(raw);
        return nullptr;
    }
    // A transaction left open (a stuck caller) must not keep its locks for long.
    PgResult limitsSet = conn->exec(
        "SELECT set_config('statement_timeout', $1, false), "
        "set_config('idle_in_transaction_session_timeout', $2, false)",
        {std::to_string(limits.statementTimeoutMs), std::to_string(limits.statementTimeoutMs * 2)});
    if (!limitsSet.ok()) {
        error = limitsSet.error();
        return nullptr;
    }
    return conn;
}

PgConnection::~PgConnection() { PQfinish(conn_); }

PgResult PgConnection::exec(const std::string &sql, const PgParams &params) {
    std::vector<const char *> values;
    std::vector<int> lengths;
    for (const auto &p : params) {
        // Text parameters end at a zero byte: refuse rather than cut a value short.
        if (p && p->find('\0') != std::string::npos) return PgResult();
        values.push_back(p ? p->data() : nullptr);
        lengths.push_back(p ? static_cast<int>(p->size()) : 0);
    }
    return PgResult(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                                 lengths.data(), nullptr, 0));
}

bool PgConnection::healthy() const { return PQstatus(conn_) == CONNECTION_OK; }

std::string PgConnection::lastError() const { return PQerrorMessage(conn_); }

}  // namespace raven::linkwisp
