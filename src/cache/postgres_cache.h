#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include "cache/cache_store.h"

// The review cache in a PostgreSQL database, shared by every run and machine that names it: one
// table `analysis_cache (key TEXT PRIMARY KEY, result TEXT)` holding the same keys and compact
// JSON texts as the SQLite store, written by upsert, so that processes storing the same key at
// once all succeed. Every statement is parameterised, and prepared once per connection where the
// server keeps prepared statements (a pooler in transaction mode may not: then it is sent whole).
//
// Connections come from a small pool that grows on demand up to the size given, so a run with
// one worker holds one connection. Problems are reported on standard error and never thrown, and
// the password (from the URI or PGPASSWORD) is masked in every line:
// - a server that cannot be reached at start: one line, then every lookup misses and nothing is
//   stored;
// - a connection lost later: one line and one reconnection for the whole run; when that fails,
//   or the connection is lost again, the store stays off as above;
// - no answer within 12 seconds (the server process stopped, the network gone): handled as a
//   lost connection, the old session told to cancel its statement once a new one is open;
// - the server's own limits (10 seconds for a statement and for a lock, set on every connection
//   unless the URI's `options` name them) running out, as when another session holds the table
//   locked: one line, and the store stays off (another connection would wait as long);
// - a table whose columns do not fit the statements: one line when the store opens, and off.
// The table is created under a transaction-level advisory lock, so that stores opening together
// on a new database do not trip over each other's CREATE TABLE. Every wait is a poll with a
// deadline on a nonblocking connection; TCP keepalives are on.
// A statement that fails on a working connection counts as a miss; only `put` reports it
// ("Failed to insert cache: <the server's reason>"), as the SQLite store does. Nothing the server
// sends of its own (NOTICE and WARNING messages) is printed.
class PostgresCache final : public CacheStore {
  public:
    // Connects to the database named by the libpq URI `uri` ("postgresql://..."), creates the
    // table when it is missing, and keeps up to `connections` (at least 1) connections open.
    PostgresCache(const std::string& uri, int connections);
    ~PostgresCache() override;

    PostgresCache(const PostgresCache&) = delete;
    PostgresCache& operator=(const PostgresCache&) = delete;

    bool exists(const std::string& key) const override;
    json get(const std::string& key) const override;
    void put(const std::string& key, const json& result) override;
    std::optional<std::string> lookup(const std::string& key) const override;

  private:
    struct ConnectionCloser {
        void operator()(PGconn* connection) const noexcept { PQfinish(connection); }
    };
    using Connection = std::unique_ptr<PGconn, ConnectionCloser>;
    struct ResultCloser {
        void operator()(PGresult* result) const noexcept { PQclear(result); }
    };
    using Result = std::unique_ptr<PGresult, ResultCloser>;

    // A connection lent to one operation, with the era of the pool it was opened in.
    struct Lease {
        Connection connection;
        unsigned era = 0;
        bool prepared = false;  // the operations' statements are prepared on it
    };

    // The statement of an operation, prepared under `name` on every connection that allows it
    // (a pooler in transaction mode may not) and otherwise sent whole.
    struct Statement {
        const char* name;
        const char* sql;
        int parameters;
    };
    static const Statement existsStatement;
    static const Statement getStatement;
    static const Statement putStatement;

    // One connection attempt: `failure` is empty when it worked. The connection is kept either
    // way (when libpq could allocate one), so that a failed one can still name its target.
    struct Attempt {
        Connection connection;
        std::string failure;
        bool timedOut = false;  // the failure is a time-out (the server's or ours)
        bool unfit = false;     // the table does not fit the statements (and it was said)
        bool prepared = false;
    };
    // Connects and sets the server's time limits on the connection.
    Attempt connect() const;
    void configure(Attempt& attempt) const;
    // The steps of opening the store; each false when the store cannot be used, with the
    // reason in `attempt` (or printed already, for a table that does not fit).
    bool createTableIfMissing(Attempt& attempt) const;
    bool tableFits(Attempt& attempt) const;
    void prepare(Attempt& attempt) const;
    // A connection of the pool: connected, with the statements prepared when the server allows.
    Attempt openConnection() const;
    static Lease leaseOf(Attempt attempt);

    // What a statement came back with. Without a result when there was none: `late` when the
    // answer did not come in time (the connection is then unusable), `broken` when the socket
    // failed (PQerrorMessage says why).
    struct Call {
        Result result;
        bool late = false;
        bool broken = false;
    };
    // Waits until `deadline` for the whole answer to a statement just sent (`sent`: the send
    // call's success); the first failed result of a statement list, otherwise the last result.
    static Call callOn(PGconn* connection, std::chrono::steady_clock::time_point deadline,
                       bool sent);
    // Records in `attempt` why a set-up statement had no usable answer; true when it had none.
    static bool noteTrouble(Attempt& attempt, const Call& call);

    // Runs one statement with text parameters; an empty result when the store is off or the
    // connection was lost and could not be replaced. A failed statement on a working connection
    // gives its (error) result.
    Result execute(const Statement& statement, const std::vector<const char*>& parameters) const;
    static Call executeOn(Lease& lease, const Statement& statement,
                          const std::vector<const char*>& parameters);
    // The server's own time limit ran out: one line, and the store is off.
    void giveUp(const std::string& reason) const;
    // Asks the server to stop what the connection's session is running.
    static void cancel(PGconn* connection);

    std::optional<Lease> acquire() const;
    void release(Lease lease) const;
    // Called with a lease whose connection broke during a statement, or did not answer in time
    // (`late`): a current connection to retry on, or nothing when the store is now off.
    std::optional<Lease> recover(Lease broken, bool late) const;

    // The server's reason of a failed statement, preferably its one-line primary message.
    static std::string errorOf(const PGresult* result, PGconn* connection);
    // "<db> on <host>:<port>", for messages.
    std::string target() const;
    // `text` on one line, with every known secret masked.
    std::string printable(const std::string& text) const;

    std::string uri;
    std::vector<std::string> secrets;  // texts never to be printed, longest first
    std::string databaseName;
    std::string hostName;

    mutable std::mutex mutex;
    mutable std::condition_variable returned;
    mutable std::vector<Lease> idle;
    mutable std::size_t open = 0;  // idle, lent, and being opened
    mutable std::size_t capacity = 1;
    mutable unsigned era = 0;  // advanced by a lost connection: older leases are discarded
    mutable bool reconnected = false;
    mutable bool off = false;
};
