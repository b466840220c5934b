/*
 * The tests run the cache against a real SQLite file in a temporary directory and check both its
 * answers and what ends up on disk. A second connection to the same file reads the rows back,
 * plants rows the cache would not write itself, drops the table or holds a lock. Captured stderr
 * shows which problems are reported and which are silent. In the failures tested here, reads turn
 * into misses, while a put reports only when a connection is open; two cases throw instead, stored
 * text that is not JSON and a value that is not valid UTF-8.
 */
#include "cache/analysis_cache.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// keyA sorts before keyB, so expected row lists name it first, matching the key order in which
// rows() reads.
const std::string keyA = "0123456789abcdef0123456789abcdef_fedcba9876543210fedcba9876543210_efs";
const std::string keyB = "ffffffffffffffffffffffffffffffff_00000000000000000000000000000000_efs";

// A second, independent connection to the same file, to look at and tamper with what the cache
// wrote.
class RawDb {
  public:
    explicit RawDb(const fs::path& path) {
        sqlite3* connection = nullptr;
        const int status = sqlite3_open(path.c_str(), &connection);
        // The handle is taken over before the status is checked, because sqlite3_open usually
        // returns one even on failure and it must still be closed.
        db.reset(connection);
        if (status != SQLITE_OK) {
            throw std::runtime_error("cannot open " + path.string());
        }
    }

    void exec(const std::string& sql) {
        char* message = nullptr;
        const int status = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message);
        // The message is copied before sqlite3_free releases it, so the text is still there for
        // the exception. On success the pointer is null, which sqlite3_free accepts.
        const std::string reason = message != nullptr ? message : "";
        sqlite3_free(message);
        if (status != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + reason);
        }
    }

    // Inserts one row; a missing `result` is stored as NULL.
    void insert(const std::string& key, const std::optional<std::string>& result) {
        // This is a plain INSERT, so a second row for a key that is already stored fails instead
        // of replacing the first, unlike the cache's put.
        sqlite3_stmt* raw = nullptr;
        sqlite3_prepare_v2(db.get(), "INSERT INTO cache (hash, result) VALUES (?, ?);", -1, &raw,
                           nullptr);
        // The owner finalizes the statement on every way out, including the early return of a
        // failed ASSERT below. An open statement would make sqlite3_close refuse to close the
        // connection.
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw,
                                                                              sqlite3_finalize);
        // Parameters are numbered from 1. The length -1 means up to the first NUL, and
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
        sqlite3_bind_text(raw, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        if (result) {
            sqlite3_bind_text(raw, 2, result->c_str(), -1, SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(raw, 2);
        }
        // A failed ASSERT returns from this function only; the calling test goes on.
        ASSERT_EQ(sqlite3_step(raw), SQLITE_DONE) << sqlite3_errmsg(db.get());
    }

    // Every row as (key, stored text), in key order; a NULL result shows as "<null>".
    std::vector<std::pair<std::string, std::string>> rows() {
        sqlite3_stmt* raw = nullptr;
        sqlite3_prepare_v2(db.get(), "SELECT hash, result FROM cache ORDER BY hash;", -1, &raw,
                           nullptr);
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw,
                                                                              sqlite3_finalize);
        std::vector<std::pair<std::string, std::string>> found;
        while (sqlite3_step(raw) == SQLITE_ROW) {
            // Result columns are numbered from 0, unlike parameters. SQLite returns a null pointer
            // for a NULL value, and the text is only valid until the next step, so both columns
            // are copied into strings right away.
            const auto* result = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
            found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)),
                               result != nullptr ? result : "<null>");
        }
        return found;
    }

  private:
    struct Closer {
        void operator()(sqlite3* connection) const noexcept { sqlite3_close(connection); }
    };
    std::unique_ptr<sqlite3, Closer> db;
};

using Rows = std::vector<std::pair<std::string, std::string>>;

class AnalysisCacheTest : public testing::Test {
  protected:
    TempDir dir;
    // Declared after dir because its initializer uses it. The path alone creates nothing; the file
    // appears when something opens or writes it.
    fs::path dbPath = dir.path() / "cache.db";
};

TEST_F(AnalysisCacheTest, NewFileStartsEmptyAndQuiet) {
    CaptureStderr();
    {
        AnalysisCache cache(dbPath.string());
        EXPECT_FALSE(cache.exists(keyA));
        // A miss is an empty object, not a JSON null, so a caller can treat the result as an
        // object without checking first.
        const json missing = cache.get(keyA);
        EXPECT_TRUE(missing.is_object());
        EXPECT_TRUE(missing.empty());
    }
    // Read after the inner block, so that anything printed while the cache closes would be caught
    // too.
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_TRUE(fs::exists(dbPath));
    EXPECT_EQ(RawDb(dbPath).rows(), Rows{});
}

TEST_F(AnalysisCacheTest, StoresCompactTextAndKeepsRowsAcrossReopening) {
    // The extra braces around the issue make "issues" an array with one object in it.
    const json review = {{"summary", "Grüße, 世界"},
                         {"issues", {{{"line", 3}, {"severity", "high"}}}},
                         {"md5", "abc"}};
    {
        AnalysisCache cache(dbPath.string());
        cache.put(keyA, review);
        EXPECT_TRUE(cache.exists(keyA));
        EXPECT_EQ(cache.get(keyA), review);
    }
    // Compact, members sorted by key, non-ASCII as raw UTF-8.
    EXPECT_EQ(RawDb(dbPath).rows(),
              (Rows{{keyA, R"({"issues":[{"line":3,"severity":"high"}],"md5":"abc",)"
                           R"("summary":"Grüße, 世界"})"}}));

    CaptureStderr();
    // The first cache is already closed, so the review can only come from the file. Opening a file
    // that already has its table must be as quiet as creating one.
    AnalysisCache reopened(dbPath.string());
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(reopened.exists(keyA));
    EXPECT_EQ(reopened.get(keyA), review);
    EXPECT_FALSE(reopened.exists(keyB));
}

TEST_F(AnalysisCacheTest, PutReplacesTheRowForTheSameKey) {
    AnalysisCache cache(dbPath.string());
    // The member "extra" is missing from the later value, which tells a replacement from a merge:
    // after the third put it must be gone.
    cache.put(keyA, {{"summary", "first"}, {"extra", true}});
    cache.put(keyB, {{"summary", "other"}});
    cache.put(keyA, {{"summary", "second"}});

    EXPECT_EQ(cache.get(keyA), json({{"summary", "second"}}));
    EXPECT_EQ(RawDb(dbPath).rows(),
              (Rows{{keyA, R"({"summary":"second"})"}, {keyB, R"({"summary":"other"})"}}));
}

TEST_F(AnalysisCacheTest, KeysAreCaseSensitive) {
    std::string upper = keyA;
    for (char& c : upper) {
        // The cast to unsigned char is needed because toupper is undefined for negative values.
        // Digits and underscores stay as they are, so the two keys differ only in letter case.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    AnalysisCache cache(dbPath.string());
    cache.put(keyA, {{"summary", "lower"}});

    EXPECT_FALSE(cache.exists(upper));
    EXPECT_EQ(cache.get(upper), json::object());

    cache.put(upper, {{"summary", "upper"}});
    EXPECT_EQ(cache.get(keyA), json({{"summary", "lower"}}));
    EXPECT_EQ(cache.get(upper), json({{"summary", "upper"}}));
}

TEST_F(AnalysisCacheTest, NullResultReadsAsEmptyObject) {
    AnalysisCache cache(dbPath.string());
    // The temporary connection closes at the end of the statement, so the cache then reads the row
    // with no other connection open.
    RawDb(dbPath).insert(keyA, std::nullopt);

    // The row counts as present although it holds no value, so exists can be true while get gives
    // the same empty object as a miss.
    EXPECT_TRUE(cache.exists(keyA));
    EXPECT_EQ(cache.get(keyA), json::object());
}

TEST_F(AnalysisCacheTest, StoredTextThatIsNotJsonMakesGetThrow) {
    AnalysisCache cache(dbPath.string());
    // Empty text, a cut-off object, a second value after the first, a comment and a cut-off
    // literal. The empty text shows the difference from NULL: it is an error, not an empty object.
    const std::vector<std::string> damaged = {"", "{\"summary\":", "{} {}", "{/* c */}", "nul"};
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        // Each text gets its own key because insert cannot overwrite an earlier row.
        const std::string key = keyA + std::to_string(i);
        RawDb(dbPath).insert(key, damaged[i]);
        EXPECT_THROW(cache.get(key), json::parse_error) << "stored text: " << damaged[i];
    }
}

TEST_F(AnalysisCacheTest, InvalidUtf8ThrowsBeforeAnythingIsStored) {
    AnalysisCache cache(dbPath.string());
    CaptureStderr();
    // Building the JSON value accepts the bad byte; the error comes when the value is turned into
    // text. That happens before the insert, so no row is left behind and nothing is printed.
    EXPECT_THROW(cache.put(keyA, {{"summary", "bad \xff byte"}}), json::type_error);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(cache.exists(keyA));
    EXPECT_EQ(RawDb(dbPath).rows(), Rows{});
}

TEST_F(AnalysisCacheTest, PathInMissingDirectoryLeavesCacheWithoutConnection) {
    // SQLite creates a missing file but not a missing directory, so opening fails.
    const fs::path missing = dir.path() / "no-such-dir" / "cache.db";
    CaptureStderr();
    AnalysisCache cache(missing.string());
    const std::string opened = GetCapturedStderr();
    EXPECT_EQ(opened, "Cannot open database: unable to open database file\n");

    CaptureStderr();
    // Without a connection a put does nothing and says nothing: the one line at opening stands for
    // all later calls.
    cache.put(keyA, {{"summary", "x"}});
    EXPECT_FALSE(cache.exists(keyA));
    EXPECT_EQ(cache.get(keyA), json::object());
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST_F(AnalysisCacheTest, FileThatIsNotADatabaseFailsEachOperation) {
    const std::string garbage = "this is plain text, not a database\n";
    dir.write("cache.db", garbage);

    CaptureStderr();
    AnalysisCache cache(dbPath.string());
    // SQLite looks at the file's content only when the first SQL runs, so opening succeeds and the
    // complaint comes as an SQL error.
    EXPECT_EQ(GetCapturedStderr(), "SQL error: file is not a database\n");

    CaptureStderr();
    EXPECT_FALSE(cache.exists(keyA));
    EXPECT_EQ(cache.get(keyA), json::object());
    EXPECT_EQ(GetCapturedStderr(), "");

    CaptureStderr();
    // The connection exists here, unlike with the missing directory, so each failed put prints its
    // own line.
    cache.put(keyA, {{"summary", "x"}});
    EXPECT_EQ(GetCapturedStderr(), "Failed to insert cache: file is not a database\n");
    EXPECT_EQ(readWholeFile(dbPath), garbage);
}

// Statement failures on a working connection: only `put` reports them.
TEST_F(AnalysisCacheTest, MissingTableMissesAndPutReportsIt) {
    AnalysisCache cache(dbPath.string());
    cache.put(keyA, {{"summary", "x"}});
    // The table disappears after the cache has opened and used it, so the check made at opening
    // cannot catch this.
    RawDb(dbPath).exec("DROP TABLE cache;");

    CaptureStderr();
    EXPECT_FALSE(cache.exists(keyA));
    EXPECT_EQ(cache.get(keyA), json::object());
    cache.put(keyA, {{"summary", "y"}});
    EXPECT_EQ(GetCapturedStderr(), "Failed to insert cache: no such table: cache\n");
}

// A table of another shape, left by another program or an older layout, is found when the store
// opens: one line, and the store goes on without a connection instead of failing every put.
TEST_F(AnalysisCacheTest, TableThatDoesNotFitCostsOneLineAtOpen) {
    struct Case {
        const char* table;
        const char* problem;  // nullptr: it fits
    };
    // A primary key over both columns lets the same hash appear twice with different results, so
    // it does not count as unique for hash. A NOT NULL column without a default would refuse an
    // insert that names only hash and result. The last table fits despite its extra columns: id is
    // assigned by SQLite and note has a default.
    const Case cases[] = {
        {"(hash TEXT PRIMARY KEY, value TEXT)", "no column \"result\""},
        {"(key TEXT PRIMARY KEY, result TEXT)", "no column \"hash\""},
        {"(hash TEXT, result TEXT)", "column \"hash\" has no unique index of its own"},
        {"(hash TEXT, result TEXT, PRIMARY KEY (hash, result))",
         "column \"hash\" has no unique index of its own"},
        {"(hash TEXT PRIMARY KEY, result TEXT, owner TEXT NOT NULL)",
         "column \"owner\" needs a value"},
        {"(id INTEGER PRIMARY KEY, hash TEXT UNIQUE, result BLOB, note TEXT NOT NULL DEFAULT 'n')",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        // Each row needs a fresh file, since CREATE TABLE would fail on the table of the previous
        // one. On the first pass there is nothing to remove, which is not an error.
        fs::remove(dbPath);
        RawDb(dbPath).exec(std::string("CREATE TABLE cache ") + c.table + ";");
        CaptureStderr();
        {
            AnalysisCache cache(dbPath.string());
            cache.put(keyA, {{"summary", "x"}});
            // The second put has two uses: in a table that fits it must replace "x" with "y", and
            // in one that does not it must add no further line to stderr.
            cache.put(keyA, {{"summary", "y"}});
            EXPECT_EQ(cache.lookup(keyA), c.problem == nullptr
                                              ? std::optional<std::string>(R"({"summary":"y"})")
                                              : std::nullopt);
        }
        const std::string expected = c.problem == nullptr
                                         ? ""
                                         : "Cache table \"cache\" in " + dbPath.string() +
                                               " does not fit: " + c.problem +
                                               "; going on without the cache\n";
        EXPECT_EQ(GetCapturedStderr(), expected);
    }
}

// A lock held elsewhere is waited for; one held for longer than every try fails the operation
// the way any other database problem does.
TEST_F(AnalysisCacheTest, DatabaseLockedElsewhereFailsOnlyAfterWaiting) {
    // The short wait keeps the test quick, since each call below has to use up its tries before it
    // gives up.
    AnalysisCache cache(dbPath.string(), std::chrono::milliseconds(20));
    cache.put(keyA, {{"summary", "x"}});
    RawDb other(dbPath);
    // An exclusive lock keeps out readers as well as writers, so the lookups are affected too.
    other.exec("BEGIN EXCLUSIVE;");

    CaptureStderr();
    EXPECT_FALSE(cache.exists(keyA));
    EXPECT_EQ(cache.get(keyA), json::object());
    EXPECT_EQ(cache.lookup(keyA), std::nullopt);
    cache.put(keyB, {{"summary", "y"}});
    // The three reads before the put also failed, but as silent misses; only the put leaves a
    // line.
    EXPECT_EQ(GetCapturedStderr(), "Failed to insert cache: database is locked\n");

    other.exec("ROLLBACK;");
    // The same connection works again once the lock is gone. The failed put was dropped, not kept
    // for later, so keyB is still missing.
    EXPECT_TRUE(cache.exists(keyA));
    EXPECT_FALSE(cache.exists(keyB));
}

TEST_F(AnalysisCacheTest, LockReleasedWhileWaitingCostsNothing) {
    // The allowed wait of ten seconds is far longer than the 200 milliseconds the lock is held, so
    // a slow machine should not turn this into a failure.
    AnalysisCache cache(dbPath.string(), std::chrono::seconds(10));
    cache.put(keyA, {{"summary", "x"}});
    RawDb other(dbPath);
    other.exec("BEGIN EXCLUSIVE;");
    // From here until join, only this thread uses the second connection.
    std::thread releaser([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        other.exec("ROLLBACK;");
    });

    CaptureStderr();
    // Starts while the lock is normally still held, and has to come back with the row stored, not
    // with an error.
    cache.put(keyB, {{"summary", "y"}});
    EXPECT_EQ(cache.lookup(keyA), R"({"summary":"x"})");
    releaser.join();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(RawDb(dbPath).rows(),
              (Rows{{keyA, R"({"summary":"x"})"}, {keyB, R"({"summary":"y"})"}}));
}

// The one-probe lookup answers what exists and get answer together.
TEST_F(AnalysisCacheTest, LookupGivesTheStoredTextOrNothing) {
    AnalysisCache cache(dbPath.string());
    cache.put(keyA, {{"summary", "Grüße"}});
    RawDb(dbPath).insert(keyB, std::nullopt);

    EXPECT_EQ(cache.lookup(keyA), R"({"summary":"Grüße"})");
    EXPECT_EQ(cache.lookup(keyB), "{}");  // NULL reads as the empty object, as with get
    // One more character is enough for a miss: keys are compared whole, not by prefix.
    EXPECT_EQ(cache.lookup(keyA + "x"), std::nullopt);

    CaptureStderr();
    AnalysisCache closed((dir.path() / "missing" / "c.db").string());
    // Ends the capture and drops the message about the failed opening, which another test checks.
    GetCapturedStderr();
    // Without a connection the answer is no value at all, which a caller can tell apart from the
    // "{}" of a stored NULL.
    EXPECT_EQ(closed.lookup(keyA), std::nullopt);
}

}  // namespace
