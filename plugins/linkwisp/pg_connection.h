// One libpq connection with the store's time limits, and the result of one
// statement. Every value travels as a bound text parameter (PQexecParams),
// never inside the SQL text. Texts are UTF-8 on this side (client_encoding).
//
// Not thread-safe: one thread uses a connection at a time (PgPool hands it out).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace raven::linkwisp {

struct PgLimits {
    int connectTimeoutSeconds = 3;  // libpq connect_timeout
    int statementTimeoutMs = 4000;  // server-side statement_timeout of every statement
};

// How long this side waits for a statement's answer: the server's own limit
// and a little more for its message to arrive. A server that says nothing
// by then (stopped, frozen) costs the connection, not the caller's thread.
constexpr int kAnswerGraceMs = 500;

// A statement's outcome; frees the libpq result.
class PgResult {
public:
    explicit PgResult(pg_result *result = nullptr) : result_(result) {}
    ~PgResult();
    PgResult(PgResult &&other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    PgResult &operator=(PgResult &&other) noexcept;
    PgResult(const PgResult &) = delete;
    PgResult &operator=(const PgResult &) = delete;

    // The statement ran (rows or command done).
    bool ok() const;
    int rows() const;
    // Rows a command touched ("UPDATE 1" -> 1).
    long affected() const;
    bool isNull(int row, int column) const;
    std::string text(int row, int column) const;
    // The server's message, when not ok.
    std::string error() const;

private:
    pg_result *result_;
};

using PgParams = std::vector<std::optional<std::string>>;  // nullopt: SQL NULL

class PgConnection {
public:
    // Connects with url (a postgresql:// URL or libpq words) and applies the
    // limits; none on failure, with the reason in error: "unreadable
    // connection setting" when url does not parse (libpq's own message may
    // quote it, password and all), otherwise libpq's with the password masked.
    static std::unique_ptr<PgConnection> open(const std::string &url, const PgLimits &limits, std::string &error);
    ~PgConnection();
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    // Runs one statement and waits for its answer until the statement limit
    // and kAnswerGraceMs have passed. Past that the statement is cancelled
    // (in the background), the connection closed and timedOut() true: every
    // later exec fails at once.
    PgResult exec(const std::string &sql, const PgParams &params = {});
    // False once libpq saw the connection break (server gone, backend ended)
    // or a statement's answer did not come in time.
    bool healthy() const;
    // A statement's answer did not come in time: the server may be frozen,
    // and a new connection would wait as long.
    bool timedOut() const { return timedOut_; }
    std::string lastError() const;

private:
    PgConnection(pg_conn *conn, int answerMs) : conn_(conn), answerMs_(answerMs) {}
    PgResult abandon();

    pg_conn *conn_;  // null once dropped
    const int answerMs_;
    bool timedOut_ = false;
};

}  // namespace raven::linkwisp
