#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "cache/cache_store.h"

// A persistent map from a text key to a JSON result, in one SQLite table. Database problems are
// reported on standard error and never thrown; without a connection every lookup misses and
// nothing is stored. A table `cache` of another shape is reported once, when the store opens,
// and the store then has no connection. One connection serves every thread, one operation at a
// time.
class AnalysisCache final : public CacheStore {
  public:
    // ReadOnly: the file is opened for reading only and never created or changed; put() then
    // stores nothing. A missing table reads as an empty one.
    enum class Access { ReadWrite, ReadOnly };

    // Opens (creating if needed) the database at `path` and creates the table. A database that
    // another process holds locked is waited for up to `busyTimeout` per try.
    explicit AnalysisCache(const std::string& path,
                           std::chrono::milliseconds busyTimeout = std::chrono::seconds(5),
                           Access access = Access::ReadWrite);
    ~AnalysisCache() override;

    AnalysisCache(const AnalysisCache&) = delete;
    AnalysisCache& operator=(const AnalysisCache&) = delete;

    // True when a row with exactly this key is present.
    bool exists(const std::string& key) const override;
    // The stored result, parsed; an empty object when there is nothing to return. Throws the JSON
    // library's parse_error when the stored text is not JSON.
    json get(const std::string& key) const override;
    // Stores or replaces the row for `key`. Throws the JSON library's type_error for a result
    // holding invalid UTF-8, before touching the database.
    void put(const std::string& key, const json& result) override;
    std::optional<std::string> lookup(const std::string& key) const override;

  private:
    struct ConnectionCloser {
        void operator()(sqlite3* connection) const noexcept { sqlite3_close(connection); }
    };

    class Statement;  // a prepared statement kept for the store's life
    class Use;        // one operation's use of a kept statement

    // False when the table is not there and cannot be made (and it was said).
    bool createTable();
    // False, with one line, when the table `cache` has columns the statements cannot work with
    // (a file that another program, or an older layout, left behind).
    bool tableFits(const std::string& path) const;
    // The shared read transaction of consecutive lookups (the mutex held).
    void beginRead() const;
    void endRead() const;
    // Runs on its own thread: ends a read transaction that has been open too long.
    void closeStaleReads() const;

    // Serialises the operations, so that an error message read after a failed step is that
    // step's own.
    mutable std::mutex mutex;
    std::unique_ptr<sqlite3, ConnectionCloser> db;
    std::unique_ptr<Statement> existsStatement;
    std::unique_ptr<Statement> getStatement;
    std::unique_ptr<Statement> putStatement;

    mutable bool readOpen = false;
    mutable int readsInTransaction = 0;
    mutable std::chrono::steady_clock::time_point readStarted;
    mutable std::condition_variable closerWake;
    mutable std::thread closer;
    bool closing = false;
};
