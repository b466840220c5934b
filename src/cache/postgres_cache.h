#pragma once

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
//   or the connection is lost again, the store stays off as above.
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
    };
    Attempt connect() const;
    void createTableIfMissing(PGconn* connection) const;

    // A lease of a new connection (of era 0), with the statements prepared when the server
    // allows it.
    static Lease leaseOf(Connection connection);

    // Runs one statement with text parameters; an empty result when the store is off or the
    // connection was lost and could not be replaced. A failed statement on a working connection
    // gives its (error) result.
    Result execute(const Statement& statement, const std::vector<const char*>& parameters) const;
    static Result executeOn(Lease& lease, const Statement& statement,
                            const std::vector<const char*>& parameters);
    static Result executeText(PGconn* connection, const char* sql,
                              const std::vector<const char*>& parameters);

    std::optional<Lease> acquire() const;
    void release(Lease lease) const;
    // Called with a lease whose connection broke during a statement: a current connection to
    // retry on, or nothing when the store is now off.
    std::optional<Lease> recover(Lease broken) const;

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
