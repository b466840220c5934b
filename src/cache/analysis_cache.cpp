#include "cache/analysis_cache.h"

#include <iostream>
#include <vector>

#include "base/brief_lock.h"

namespace {

constexpr const char* createTableSql =
    "CREATE TABLE IF NOT EXISTS cache (hash TEXT PRIMARY KEY, result TEXT);";
constexpr const char* existsSql = "SELECT 1 FROM cache WHERE hash = ? LIMIT 1;";
constexpr const char* getSql = "SELECT result FROM cache WHERE hash = ?;";
constexpr const char* putSql = "INSERT OR REPLACE INTO cache (hash, result) VALUES (?, ?);";

// After the busy timeout has run out, a statement is tried this many more times, so that a
// second process writing the same file at the same moment never costs a review.
constexpr int kBusyRetries = 3;

// Consecutive lookups share one read transaction, so that each costs a probe of the table
// rather than taking and dropping the file's lock. The transaction ends at a miss, before a
// write, after this many lookups, and at the latest after kLongestRead, so that another process
// waiting to write is held up for a moment at most.
constexpr int kLookupsPerTransaction = 256;
constexpr std::chrono::milliseconds kLongestRead{20};

bool isBusy(int status) {
    return status == SQLITE_BUSY || status == SQLITE_LOCKED;
}

}  // namespace

// A statement prepared once and kept for the store's life; each use binds, steps and resets it.
// A failed prepare is tried again at the next use (the table may have appeared meanwhile).
class AnalysisCache::Statement {
  public:
    explicit Statement(const char* sql) : sql(sql) {}
    ~Statement() { sqlite3_finalize(handle); }

    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // The prepared statement, ready to bind; nullptr when it cannot be prepared (the connection
    // then holds the reason).
    sqlite3_stmt* acquire(sqlite3* connection) {
        if (handle == nullptr) {
            sqlite3_prepare_v2(connection, sql, -1, &handle, nullptr);
        }
        return handle;
    }
    // Clears the bindings and the result, so that no bound text is used after its owner is gone.
    void release() {
        if (handle != nullptr) {
            sqlite3_reset(handle);
            sqlite3_clear_bindings(handle);
        }
    }

  private:
    const char* sql;
    sqlite3_stmt* handle = nullptr;
};

// Releases a statement when the operation that acquired it ends.
class AnalysisCache::Use {
  public:
    Use(Statement& statement, sqlite3* connection)
        : statement(statement), handle(statement.acquire(connection)) {}
    ~Use() { statement.release(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    explicit operator bool() const { return handle != nullptr; }

    // Binds text that outlives the use; SQLite keeps only the pointer.
    void bindStatic(int index, const std::string& text) {
        sqlite3_bind_text(handle, index, text.c_str(), -1, SQLITE_STATIC);
    }
    // Steps once; a busy database is waited for and tried again.
    int step() {
        int status = sqlite3_step(handle);
        for (int retry = 0; retry < kBusyRetries && isBusy(status); ++retry) {
            sqlite3_reset(handle);
            status = sqlite3_step(handle);
        }
        return status;
    }
    const unsigned char* columnText(int index) { return sqlite3_column_text(handle, index); }

  private:
    Statement& statement;
    sqlite3_stmt* handle;
};

AnalysisCache::AnalysisCache(const std::string& path, std::chrono::milliseconds busyTimeout,
                             Access access)
    : existsStatement(std::make_unique<Statement>(existsSql)),
      getStatement(std::make_unique<Statement>(getSql)),
      putStatement(std::make_unique<Statement>(putSql)) {
    sqlite3* connection = nullptr;
    // Every use of the connection holds `mutex`: SQLite's own lock around each call (some
    // twenty a cached lookup) would only repeat it.
    const int status =
        sqlite3_open_v2(path.c_str(), &connection,
                        (access == Access::ReadOnly ? SQLITE_OPEN_READONLY
                                                    : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                            SQLITE_OPEN_NOMUTEX,
                        nullptr);
    // Even a failed open usually hands back a handle (it carries the error message); owning it
    // at once means it is closed on every path.
    db.reset(connection);
    if (status == SQLITE_OK) {
        // Another process writing the same file holds its lock for a moment; wait for it.
        sqlite3_busy_timeout(db.get(), static_cast<int>(busyTimeout.count()));
        if ((access == Access::ReadOnly || createTable()) && !tableFits(path)) {
            db.reset();
        }
        return;
    }
    std::cerr << "Cannot open database: " + std::string(sqlite3_errmsg(db.get())) + "\n";
    db.reset();
}

AnalysisCache::~AnalysisCache() {
    {
        std::unique_lock lock(mutex);
        closing = true;
    }
    closerWake.notify_all();
    if (closer.joinable()) {
        closer.join();
    }
    endRead();
    // The statements go before the connection they belong to.
    existsStatement.reset();
    getStatement.reset();
    putStatement.reset();
}

bool AnalysisCache::createTable() {
    char* message = nullptr;
    int status = sqlite3_exec(db.get(), createTableSql, nullptr, nullptr, &message);
    for (int retry = 0; retry < kBusyRetries && isBusy(status); ++retry) {
        sqlite3_free(message);
        message = nullptr;
        status = sqlite3_exec(db.get(), createTableSql, nullptr, nullptr, &message);
    }
    if (status != SQLITE_OK) {
        std::cerr << "SQL error: " + std::string(message != nullptr ? message : "unknown error") +
                         "\n";
        sqlite3_free(message);
        return false;
    }
    return true;
}

namespace {

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using OneOffStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The rows of a PRAGMA as texts (NULL as nothing); nothing at all when it cannot be read.
std::optional<std::vector<std::vector<std::optional<std::string>>>> pragmaRows(
    sqlite3* connection, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return std::nullopt;
    }
    const OneOffStatement statement(raw);
    std::vector<std::vector<std::optional<std::string>>> rows;
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(raw)) == SQLITE_ROW) {
        auto& row = rows.emplace_back();
        for (int column = 0; column < sqlite3_column_count(raw); ++column) {
            const unsigned char* text = sqlite3_column_text(raw, column);
            row.emplace_back(text != nullptr
                                 ? std::optional<std::string>(reinterpret_cast<const char*>(text))
                                 : std::nullopt);
        }
    }
    if (status != SQLITE_DONE) {
        return std::nullopt;
    }
    return rows;
}

std::string quotedName(const std::string& name) {
    std::string quoted = "\"";
    for (const char c : name) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

}  // namespace

bool AnalysisCache::tableFits(const std::string& path) const {
    // PRAGMA table_info: cid, name, type, notnull, dflt_value, pk.
    const auto columns = pragmaRows(db.get(), "PRAGMA table_info(\"cache\");");
    if (!columns || columns->empty()) {
        return true;  // nothing to judge by (a busy file, say): the statements will tell
    }
    const auto text = [](const std::optional<std::string>& value) { return value.value_or(""); };
    bool hasHash = false;
    bool hasResult = false;
    bool hashIsKey = false;
    int keyColumns = 0;
    std::string needsValue;
    for (const auto& column : *columns) {
        const std::string name = text(column.at(1));
        const bool key = text(column.at(5)) != "0";
        keyColumns += key ? 1 : 0;
        if (name == "hash") {
            hasHash = true;
            hashIsKey = key;
        } else if (name == "result") {
            hasResult = true;
        } else if (text(column.at(3)) == "1" && !column.at(4) && needsValue.empty()) {
            needsValue = name;
        }
    }
    // INSERT OR REPLACE replaces only through a unique index on the hash alone.
    bool hashUnique = hashIsKey && keyColumns == 1;
    if (hasHash && !hashUnique) {
        // PRAGMA index_list: seq, name, unique, origin, partial; index_info: seqno, cid, name.
        if (const auto indexes = pragmaRows(db.get(), "PRAGMA index_list(\"cache\");")) {
            for (const auto& index : *indexes) {
                if (text(index.at(2)) != "1" || text(index.at(4)) != "0") {
                    continue;
                }
                const auto parts = pragmaRows(
                    db.get(), "PRAGMA index_info(" + quotedName(text(index.at(1))) + ");");
                hashUnique = hashUnique ||
                             (parts && parts->size() == 1 && text(parts->at(0).at(2)) == "hash");
            }
        }
    }
    const std::string problem = !hasHash      ? "no column \"hash\""
                                : !hasResult  ? "no column \"result\""
                                : !hashUnique ? "column \"hash\" has no unique index of its own"
                                : !needsValue.empty()
                                    ? "column \"" + needsValue + "\" needs a value"
                                    : "";
    if (problem.empty()) {
        return true;
    }
    std::cerr << "Cache table \"cache\" in " + path + " does not fit: " + problem +
                     "; going on without the cache\n";
    return false;
}

bool AnalysisCache::exists(const std::string& key) const {
    const std::lock_guard lock(lockBriefly(mutex), std::adopt_lock);
    if (!db) {
        return false;
    }
    Use statement(*existsStatement, db.get());
    if (!statement) {
        return false;
    }
    statement.bindStatic(1, key);
    return statement.step() == SQLITE_ROW;
}

json AnalysisCache::get(const std::string& key) const {
    const std::lock_guard lock(lockBriefly(mutex), std::adopt_lock);
    if (!db) {
        return json::object();
    }
    Use statement(*getStatement, db.get());
    if (!statement) {
        return json::object();
    }
    statement.bindStatic(1, key);
    if (statement.step() == SQLITE_ROW) {
        if (const unsigned char* text = statement.columnText(0)) {
            return json::parse(reinterpret_cast<const char*>(text));
        }
    }
    return json::object();
}

std::optional<std::string> AnalysisCache::lookup(const std::string& key) const {
    const std::lock_guard lock(lockBriefly(mutex), std::adopt_lock);
    if (!db) {
        return std::nullopt;
    }
    beginRead();
    std::optional<std::string> found;
    {
        Use statement(*getStatement, db.get());
        if (statement) {
            statement.bindStatic(1, key);
            if (statement.step() == SQLITE_ROW) {
                const unsigned char* text = statement.columnText(0);
                found = text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : "{}";
            }
        }
    }
    // A miss means a model request, which takes long: the database is not held meanwhile.
    if (!found || ++readsInTransaction >= kLookupsPerTransaction) {
        endRead();
    }
    return found;
}

void AnalysisCache::beginRead() const {
    if (readOpen) {
        return;
    }
    if (sqlite3_exec(db.get(), "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return;  // the lookup then runs in a transaction of its own
    }
    readOpen = true;
    readsInTransaction = 0;
    readStarted = std::chrono::steady_clock::now();
    if (!closer.joinable()) {
        closer = std::thread([this] { closeStaleReads(); });
    }
    closerWake.notify_all();
}

void AnalysisCache::endRead() const {
    if (!readOpen) {
        return;
    }
    readOpen = false;
    if (sqlite3_exec(db.get(), "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
    }
}

void AnalysisCache::closeStaleReads() const {
    std::unique_lock lock(mutex);
    while (!closing) {
        if (!readOpen) {
            closerWake.wait(lock);
            continue;
        }
        const auto due = readStarted + kLongestRead;
        if (std::chrono::steady_clock::now() >= due) {
            endRead();
        } else {
            closerWake.wait_until(lock, due);
        }
    }
}

void AnalysisCache::put(const std::string& key, const json& result) {
    if (!db) {
        return;
    }
    // Serialized first: invalid UTF-8 throws here, before anything reaches the database.
    const std::string text = result.dump();
    const std::lock_guard lock(lockBriefly(mutex), std::adopt_lock);
    endRead();
    Use statement(*putStatement, db.get());
    bool stored = false;
    if (statement) {
        statement.bindStatic(1, key);
        statement.bindStatic(2, text);
        stored = statement.step() == SQLITE_DONE;
    }
    if (!stored) {
        std::cerr << "Failed to insert cache: " + std::string(sqlite3_errmsg(db.get())) + "\n";
    }
}
