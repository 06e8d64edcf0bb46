// Asks the server to stop the statement a connection is running, without
// waiting for its answer. PQcancel connects to the server and waits for it
// to close that connection, with no limit of its own: a frozen server never
// does. So a thread of its own sends the request and ends when the server
// answers; the caller goes on at once.
#pragma once

struct pg_conn;

namespace raven::linkwisp {

// Call before the connection is closed; nothing when conn is null.
void cancelInBackground(pg_conn *conn);

}  // namespace raven::linkwisp
