#include "plugins/linkwisp/pg_connection.h"

#include "plugins/linkwisp/db_url.h"
#include "plugins/linkwisp/pg_cancel.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace raven::linkwisp {
namespace {

using Clock = std::chrono::steady_clock;

// The connection's socket is ready for events, or false at the deadline.
bool waitReady(pg_conn *conn, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd ready{PQsocket(conn), events, 0};
        int n = ::poll(&ready, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

}  // namespace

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
    if (!dbUrlReadable(url)) {
        error = kUnreadableSetting;
        return nullptr;
    }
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
    std::unique_ptr<PgConnection> conn(new PgConnection(raw, limits.statementTimeoutMs + kAnswerGraceMs));
    if (PQstatus(raw) != CONNECTION_OK || PQsetnonblocking(raw, 1) != 0) {
        error = scrubbedLine(PQerrorMessage(raw), dbUrlPassword(url));
        return nullptr;
    }
    // A transaction left open (a stuck caller) must not keep its locks for long.
    PgResult limitsSet = conn->exec(
        "SELECT set_config('statement_timeout', $1, false), "
        "set_config('idle_in_transaction_session_timeout', $2, false)",
        {std::to_string(limits.statementTimeoutMs), std::to_string(limits.statementTimeoutMs * 2)});
    if (!limitsSet.ok()) {
        error = scrubbedLine(conn->healthy() ? limitsSet.error() : conn->lastError(), dbUrlPassword(url));
        return nullptr;
    }
    return conn;
}

PgConnection::~PgConnection() { PQfinish(conn_); }

PgResult PgConnection::exec(const std::string &sql, const PgParams &params) {
    if (!conn_) return PgResult();
    std::vector<const char *> values;
    std::vector<int> lengths;
    for (const auto &p : params) {
        // Text parameters end at a zero byte: refuse rather than cut a value short.
        if (p && p->find('\0') != std::string::npos) return PgResult();
        values.push_back(p ? p->data() : nullptr);
        lengths.push_back(p ? static_cast<int>(p->size()) : 0);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(answerMs_);
    if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                           nullptr, 0))
        return PgResult();
    // Out: a full socket buffer is waited for like an answer.
    for (int left; (left = PQflush(conn_)) != 0;) {
        if (left < 0) return PgResult();
        if (!waitReady(conn_, POLLIN | POLLOUT, deadline)) return abandon();
        if (!PQconsumeInput(conn_)) return PgResult();
    }
    // In: PQgetResult is only called when it will not block. The last
    // result is the statement's, as PQexecParams gives it.
    PgResult last;
    for (;;) {
        while (PQisBusy(conn_)) {
            if (!waitReady(conn_, POLLIN, deadline)) return abandon();
            if (!PQconsumeInput(conn_)) return last;  // broken: healthy() says so
        }
        pg_result *next = PQgetResult(conn_);
        if (!next) return last;
        last = PgResult(next);
    }
}

// The server took too long: it is asked to stop the statement, and the
// connection, whose state is now unknown, is closed rather than reused.
PgResult PgConnection::abandon() {
    cancelInBackground(conn_);
    PQfinish(conn_);  // non-blocking: the goodbye is not waited for
    conn_ = nullptr;
    timedOut_ = true;
    return PgResult();
}

bool PgConnection::healthy() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

std::string PgConnection::lastError() const {
    if (timedOut_) return "no answer within the statement limit";
    return conn_ ? PQerrorMessage(conn_) : "connection closed";
}

}  // namespace raven::linkwisp
