#include "cache/analysis_cache.h"

#include <iostream>

namespace {

constexpr const char* createTableSql =
    "CREATE TABLE IF NOT EXISTS cache (hash TEXT PRIMARY KEY, result TEXT);";
constexpr const char* existsSql = "SELECT 1 FROM cache WHERE hash = ? LIMIT 1;";
constexpr const char* getSql = "SELECT result FROM cache WHERE hash = ?;";
constexpr const char* putSql = "INSERT OR REPLACE INTO cache (hash, result) VALUES (?, ?);";

// A prepared statement that lives only inside the operation that prepared it. A failed prepare
// leaves it empty; the connection then holds the reason.
class Statement {
  public:
    Statement(sqlite3* connection, const char* sql) {
        sqlite3_prepare_v2(connection, sql, -1, &handle, nullptr);
    }
    ~Statement() { sqlite3_finalize(handle); }

    explicit operator bool() const { return handle != nullptr; }

    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds text that outlives the statement; SQLite keeps only the pointer.
    void bindStatic(int index, const std::string& text) {
        sqlite3_bind_text(handle, index, text.c_str(), -1, SQLITE_STATIC);
    }
    // Binds text of which SQLite takes its own copy.
    void bindCopy(int index, const std::string& text) {
        sqlite3_bind_text(handle, index, text.c_str(), -1, SQLITE_TRANSIENT);
    }
    int step() { return sqlite3_step(handle); }
    const unsigned char* columnText(int index) { return sqlite3_column_text(handle, index); }

  private:
    sqlite3_stmt* handle = nullptr;
};

}  // namespace

AnalysisCache::AnalysisCache(const std::string& path) {
    sqlite3* connection = nullptr;
    const int status = sqlite3_open(path.c_str(), &connection);
    // Even a failed open usually hands back a handle (it carries the error message); owning it
    // at once means it is closed on every path.
    db.reset(connection);
    if (status == SQLITE_OK) {
        createTable();
        return;
    }
    std::cerr << "Cannot open database: " << sqlite3_errmsg(db.get()) << "\n";
    db.reset();
}

void AnalysisCache::createTable() {
    char* message = nullptr;
    if (sqlite3_exec(db.get(), createTableSql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::cerr << "SQL error: " << (message != nullptr ? message : "unknown error") << "\n";
        sqlite3_free(message);
    }
}

bool AnalysisCache::exists(const std::string& key) const {
    const std::lock_guard lock(mutex);
    if (!db) {
        return false;
    }
    Statement statement(db.get(), existsSql);
    if (!statement) {
        return false;
    }
    statement.bindStatic(1, key);
    return statement.step() == SQLITE_ROW;
}

json AnalysisCache::get(const std::string& key) const {
    const std::lock_guard lock(mutex);
    if (!db) {
        return json::object();
    }
    Statement statement(db.get(), getSql);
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

void AnalysisCache::put(const std::string& key, const json& result) {
    if (!db) {
        return;
    }
    // Serialized first: invalid UTF-8 throws here, before anything reaches the database.
    const std::string text = result.dump();
    const std::lock_guard lock(mutex);
    Statement statement(db.get(), putSql);
    bool stored = false;
    if (statement) {
        statement.bindStatic(1, key);
        statement.bindCopy(2, text);
        stored = statement.step() == SQLITE_DONE;
    }
    if (!stored) {
        std::cerr << "Failed to insert cache: " << sqlite3_errmsg(db.get()) << "\n";
    }
}

std::optional<std::string> AnalysisCache::lookup(const std::string& key) const {
    const std::lock_guard lock(mutex);
    if (!db) {
        return std::nullopt;
    }
    Statement statement(db.get(), getSql);
    if (!statement) {
        return std::nullopt;
    }
    statement.bindStatic(1, key);
    if (statement.step() == SQLITE_ROW) {
        if (const unsigned char* text = statement.columnText(0)) {
            return std::string(reinterpret_cast<const char*>(text));
        }
        return std::string("{}");
    }
    return std::nullopt;
}
