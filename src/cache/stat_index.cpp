/*
 * Lets a caller skip rehashing unchanged files by matching their present stats against rows kept
 * in SQLite. The constructor loads one folder's rows into `records`, which nothing alters
 * afterwards, so lookups from several threads take no lock on it. New findings gather in `noted`
 * under a mutex and reach the database only through save(); lookups in the same run do not see
 * them. load() passes its verdict on the file to save() through `db` (open or empty), `rebuild`
 * and `damagedShape`. The destructor writes nothing, so save() must be called before it.
 */
#include "cache/stat_index.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <set>
#include <utility>

#include <unistd.h>

namespace {

// WITHOUT ROWID stores the rows in primary key order, so one folder's rows lie together for the
// load. A change of columns here must also be made in the two statements below, in kColumns and in
// the column and parameter numbers of load() and save().
constexpr const char* kCreateSql =
    "CREATE TABLE IF NOT EXISTS stat_index (folder TEXT NOT NULL, path TEXT NOT NULL, "
    "device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL, "
    "mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, recorded_ns INTEGER NOT NULL, "
    "md5 TEXT NOT NULL, parts TEXT NOT NULL, PRIMARY KEY (folder, path)) WITHOUT ROWID;";
constexpr const char* kSelectSql =
    "SELECT path, device, inode, size, mtime_ns, ctime_ns, recorded_ns, md5, parts FROM stat_index "
    "WHERE folder = ?;";
constexpr const char* kInsertSql =
    "INSERT OR REPLACE INTO stat_index (folder, path, device, inode, size, mtime_ns, ctime_ns, "
    "recorded_ns, md5, parts) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr std::array<const char*, 10> kColumns = {"folder", "path",     "device",   "inode",
                                                  "size",   "mtime_ns", "ctime_ns", "recorded_ns",
                                                  "md5",    "parts"};
constexpr int kBusyTimeoutMs = 5000;
// The connection is used by load() and save() alone, on one thread at a time, so SQLite need
// not lock it around each call (two dozen for each row the load reads).
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Gives an empty holder on failure; the reason then stays on the connection, where callers fetch
// it with sqlite3_errcode or sqlite3_errmsg.
Statement prepare(sqlite3* connection, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(connection, sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    return Statement(raw);
}

// Upper-case digits are refused, so a digest has a single spelling and plain string comparison is
// enough.
bool isDigest(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Uses the wall clock, not a steady one, because the result is subtracted from file times.
std::int64_t realTimeNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// SQLite keeps integers signed; the unsigned stats travel as their bit patterns.
sqlite3_int64 asStored(std::uint64_t value) {
    // An inode of 2^64 - 1 is stored as -1, and the cast back in load() restores it.
    return static_cast<sqlite3_int64>(value);
}

}  // namespace

StatIndex::StatIndex(std::string databasePath, std::string folder, bool ownsFile,
                     std::optional<std::int64_t> nowNs)
    : databasePath(std::move(databasePath)),
      folder(std::move(folder)),
      ownsFile(ownsFile),
      runStartNs(nowNs.value_or(realTimeNs())) {
    load();
}

StatIndex::~StatIndex() = default;

// Takes the later of both times, since a program can set the modification time back while the
// change time still moves. With mtime 10 s and ctime 12 s, a run started at 14 s is too close (2
// s), one started at 15 s is enough (3 s). A file changed after the run began gives a negative
// difference and is not settled either.
bool StatIndex::settled(const Record& record) const {
    const std::int64_t lastChange = std::max(record.stats.mtimeNs, record.stats.ctimeNs);
    return record.recordedNs - lastChange >= kSettleTimeNs;
}

// The views point into strings held by `records`, which stay put because the map is not modified
// after the load.
std::optional<StatIndex::Content> StatIndex::trustedContent(std::string_view pathBelow,
                                                            const FileStats& now) const {
    const auto found = records.find(pathBelow);
    if (found == records.end() || found->second.stats != now || !settled(found->second)) {
        return std::nullopt;
    }
    return Content{found->second.md5, found->second.parts};
}

void StatIndex::record(std::string_view pathBelow, const FileStats& stats, const std::string& md5,
                       std::string parts) {
    // An unsettled record is noted again even when nothing differs, so that its time moves to this
    // run and a later run can trust it. During a rebuild nothing may be skipped, because save()
    // removes the old rows.
    if (!rebuild) {
        const auto found = records.find(pathBelow);
        if (found != records.end() && found->second.stats == stats && found->second.md5 == md5 &&
            found->second.parts == parts && settled(found->second)) {
            return;  // what is on file already says it
        }
    }
    const std::lock_guard lock(notedMutex);
    noted.push_back({std::string(pathBelow), {stats, runStartNs, md5, std::move(parts)}});
}

// May be called halfway through the load: rows already taken in are dropped too, so a damaged
// index is never used in part.
void StatIndex::ignoreDamaged(const std::string& why) {
    std::cerr << "Ignoring damaged stat index in " + databasePath + ": " + why +
                     "; rebuilding it\n";
    records.clear();
    rebuild = true;
}

void StatIndex::load() {
    sqlite3* raw = nullptr;
    // A missing file is a missing index: rebuilt silently, and made only when there is
    // something to write.
    if (::access(databasePath.c_str(), F_OK) != 0 ||
        sqlite3_open_v2(databasePath.c_str(), &raw, kOpenFlags, nullptr) != SQLITE_OK) {
        // SQLite can hand back a connection even when opening fails, and it must be closed;
        // closing null does nothing.
        sqlite3_close(raw);
        return;
    }
    db.reset(raw);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    // Opening does not yet read the file, so this first query is what reveals a file that is no
    // database.
    const Statement tables = prepare(db.get(),
                                     "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
                                     "'stat_index';");
    // When even the preparation failed, its error code takes the place of the step's result, and
    // the branches below judge both alike.
    const int found = tables ? sqlite3_step(tables.get()) : sqlite3_errcode(db.get());
    if (found == SQLITE_DONE) {
        return;  // no table yet
    }
    if (found != SQLITE_ROW) {
        if (ownsFile && (found == SQLITE_NOTADB || found == SQLITE_CORRUPT)) {
            ignoreDamaged(sqlite3_errstr(found));
            db.reset();  // save() makes the file anew
        } else if (!ownsFile) {
            db.reset();  // the cache's own file: the cache says what is wrong with it
        }
        return;
    }

    // PRAGMA table_info: cid, name, type, notnull, dflt_value, pk.
    std::set<std::string> columns;
    if (const Statement info = prepare(db.get(), "PRAGMA table_info(\"stat_index\");")) {
        while (sqlite3_step(info.get()) == SQLITE_ROW) {
            if (const unsigned char* name = sqlite3_column_text(info.get(), 1)) {
                columns.insert(reinterpret_cast<const char*>(name));
            }
        }
    }
    // Compared as sets, so column order does not matter: the select and the insert name their
    // columns.
    if (columns != std::set<std::string>(kColumns.begin(), kColumns.end())) {
        ignoreDamaged("the table stat_index has other columns");
        // CREATE TABLE IF NOT EXISTS would leave the misshapen table in place, so save() has to
        // drop it first.
        damagedShape = true;
        return;
    }
    const Statement select = prepare(db.get(), kSelectSql);
    if (!select) {
        ignoreDamaged(sqlite3_errmsg(db.get()));
        damagedShape = true;
        return;
    }
    sqlite3_bind_text(select.get(), 1, folder.c_str(), -1, SQLITE_STATIC);
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(select.get())) == SQLITE_ROW) {
        sqlite3_stmt* row = select.get();
        // Types are checked before any value is fetched, because SQLite converts a value to the
        // type asked for and would turn a wrong kind into a plausible one.
        bool fits = sqlite3_column_type(row, 0) == SQLITE_TEXT &&
                    sqlite3_column_type(row, 7) == SQLITE_TEXT &&
                    sqlite3_column_type(row, 8) == SQLITE_TEXT;
        for (int column = 1; column <= 6; ++column) {
            fits = fits && sqlite3_column_type(row, column) == SQLITE_INTEGER;
        }
        // The text is fetched before its length, since fetching may convert the value and change
        // its size. The view lasts only until the next step, so whatever is kept must be copied.
        const auto text = [row](int column) {
            const unsigned char* value = sqlite3_column_text(row, column);
            return std::string_view(value != nullptr ? reinterpret_cast<const char*>(value) : "",
                                    static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
        };
        // Column 3 is the size, which may not be negative; device and inode may be, as they are
        // stored bit patterns.
        if (!fits || !isDigest(text(7)) || sqlite3_column_int64(row, 3) < 0) {
            const bool named = sqlite3_column_type(row, 0) == SQLITE_TEXT;
            ignoreDamaged("a record of " + std::string(named ? text(0) : "a file") +
                          " holds values of another kind");
            return;
        }
        Record record;
        record.stats.device = static_cast<std::uint64_t>(sqlite3_column_int64(row, 1));
        record.stats.inode = static_cast<std::uint64_t>(sqlite3_column_int64(row, 2));
        record.stats.size = static_cast<std::uint64_t>(sqlite3_column_int64(row, 3));
        record.stats.mtimeNs = sqlite3_column_int64(row, 4);
        record.stats.ctimeNs = sqlite3_column_int64(row, 5);
        record.recordedNs = sqlite3_column_int64(row, 6);
        record.md5 = text(7);
        record.parts = text(8);
        records.insert_or_assign(std::string(text(0)), std::move(record));
    }
    // The loop also ends on an error, and the rows read up to then are an incomplete index.
    if (status != SQLITE_DONE) {
        ignoreDamaged(sqlite3_errmsg(db.get()));
    }
}

bool StatIndex::openForWriting() {
    if (db) {
        return true;
    }
    // The second round is for the file created after a damaged one was deleted.
    for (int attempt = 0; attempt < 2; ++attempt) {
        sqlite3* raw = nullptr;
        const int opened =
            sqlite3_open_v2(databasePath.c_str(), &raw, kOpenFlags | SQLITE_OPEN_CREATE, nullptr);
        // Taken over even after a failed open: the handle carries the error message and still has
        // to be closed.
        db.reset(raw);
        if (opened != SQLITE_OK) {
            break;
        }
        sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
        // Makes SQLite read the file now, while it can still be replaced; an empty new file
        // passes.
        const int status = sqlite3_exec(db.get(), "SELECT 1 FROM sqlite_master LIMIT 1;", nullptr,
                                        nullptr, nullptr);
        if (status == SQLITE_OK) {
            return true;
        }
        // Only a file of our own that is no database is replaced, never the cache's.
        if (!ownsFile || (status != SQLITE_NOTADB && status != SQLITE_CORRUPT)) {
            break;
        }
        // The connection is closed before its file is removed, so that the next round opens a new
        // file.
        db.reset();
        ::unlink(databasePath.c_str());
    }
    if (ownsFile) {  // the cache's own file: the cache says what is wrong with it
        std::cerr << "Cannot open the stat index " + databasePath + ": " +
                         (db ? std::string(sqlite3_errmsg(db.get())) : "out of memory") + "\n";
    }
    db.reset();
    return false;
}

void StatIndex::save() {
    std::vector<Noted> toWrite;
    {
        // Swapping keeps the lock short: threads calling record() do not wait for the database.
        const std::lock_guard lock(notedMutex);
        toWrite.swap(noted);
    }
    // A rebuild goes on with nothing to write, because the bad rows still have to go.
    if ((toWrite.empty() && !rebuild) || !openForWriting()) {
        return;
    }
    const auto run = [this](const char* sql) {
        return sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not midway. Dropping and creating belong to the transaction, so a failure leaves the old
    // table as it was.
    bool written = run("BEGIN IMMEDIATE;") &&
                   (!damagedShape || run("DROP TABLE IF EXISTS stat_index;")) && run(kCreateSql);
    // Clears this folder alone and keeps the rows of others; a dropped table needs no clearing.
    if (written && rebuild && !damagedShape) {
        const Statement clear = prepare(db.get(), "DELETE FROM stat_index WHERE folder = ?;");
        written = clear != nullptr;
        if (written) {
            sqlite3_bind_text(clear.get(), 1, folder.c_str(), -1, SQLITE_STATIC);
            written = sqlite3_step(clear.get()) == SQLITE_DONE;
        }
    }
    const Statement insert = written ? prepare(db.get(), kInsertSql) : nullptr;
    written = written && insert != nullptr;
    for (std::size_t i = 0; written && i < toWrite.size(); ++i) {
        const Noted& entry = toWrite[i];
        sqlite3_stmt* statement = insert.get();
        // A statement that has been stepped must be reset before it takes new values. The texts
        // are bound without copying, which works because `toWrite` outlives each step.
        sqlite3_reset(statement);
        sqlite3_bind_text(statement, 1, folder.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 2, entry.path.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(statement, 3, asStored(entry.record.stats.device));
        sqlite3_bind_int64(statement, 4, asStored(entry.record.stats.inode));
        sqlite3_bind_int64(statement, 5, asStored(entry.record.stats.size));
        sqlite3_bind_int64(statement, 6, entry.record.stats.mtimeNs);
        sqlite3_bind_int64(statement, 7, entry.record.stats.ctimeNs);
        sqlite3_bind_int64(statement, 8, entry.record.recordedNs);
        sqlite3_bind_text(statement, 9, entry.record.md5.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 10, entry.record.parts.c_str(), -1, SQLITE_STATIC);
        written = sqlite3_step(statement) == SQLITE_DONE;
    }
    // The flags are cleared only after the commit, so after a failure the next save() still
    // replaces the bad rows.
    if (written && run("COMMIT;")) {
        rebuild = false;
        damagedShape = false;
        return;
    }
    // The message is read before the rollback, which would overwrite it. If BEGIN itself failed,
    // the rollback fails as well and its result is ignored.
    std::cerr << "Failed to write the stat index " + databasePath + ": " +
                     std::string(sqlite3_errmsg(db.get())) + "\n";
    run("ROLLBACK;");
}
