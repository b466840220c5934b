#include "cache/postgres_cache.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cache/analysis_cache.h"
#include "cache/cache_factory.h"
#include "postgres/postgres_environment.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const std::string keyA = "0123456789abcdef0123456789abcdef_fedcba9876543210fedcba9876543210_efs";
const std::string keyB = "ffffffffffffffffffffffffffffffff_00000000000000000000000000000000_efs";
const std::string& kPassword = PostgresCluster::kPassword;

using Rows = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Every test has a database of its own on the program's one server.
class PostgresCacheTest : public testing::Test {
  protected:
    void SetUp() override {
        database = freshDatabase();
        uri = cluster().uri(database, ":" + kPassword);
    }

    static const PostgresCluster& cluster() { return postgresCluster(); }
    std::string target() const {
        return database + " on 127.0.0.1:" + std::to_string(cluster().port());
    }

    // Every row as (key, stored text), in key order; a NULL result shows as "<null>".
    Rows rows() const {
        Rows found;
        for (const PostgresCluster::Row& row :
             cluster().sql(database, "SELECT key, result FROM analysis_cache ORDER BY key")) {
            found.emplace_back(*row.at(0), row.at(1).value_or("<null>"));
        }
        return found;
    }
    void insert(const std::string& key, const std::optional<std::string>& result) const {
        if (result) {
            cluster().sql(database, "INSERT INTO analysis_cache VALUES ($1, $2)", {key, *result});
        } else {
            cluster().sql(database, "INSERT INTO analysis_cache VALUES ($1, NULL)", {key});
        }
    }

    std::string database;
    std::string uri;
};

TEST_F(PostgresCacheTest, NewDatabaseStartsEmptyAndQuiet) {
    CaptureStderr();
    {
        PostgresCache cache(uri, 1);
        EXPECT_FALSE(cache.exists(keyA));
        const json missing = cache.get(keyA);
        EXPECT_TRUE(missing.is_object());
        EXPECT_TRUE(missing.empty());
        EXPECT_EQ(cache.lookup(keyA), std::nullopt);
    }
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(rows(), Rows{});
}

// The rows are those the SQLite store writes for the same calls, byte for byte, and a second
// store on the same database (whose table exists already) starts without a word.
TEST_F(PostgresCacheTest, StoresTheSameTextsAsTheSqliteStoreAndKeepsThem) {
    const json review = {{"summary", "Grüße, 世界 \"quoted\" \\ back"},
                         {"issues", {{{"line", 3}, {"severity", "high"}}}},
                         {"md5", "abc"}};
    const TempDir dir;
    AnalysisCache sqlite((dir.path() / "cache.db").string());
    {
        PostgresCache cache(uri, 2);
        for (CacheStore* store : std::vector<CacheStore*>{&cache, &sqlite}) {
            store->put(keyA, review);
            store->put(keyB, {{"summary", "other"}});
        }
        EXPECT_TRUE(cache.exists(keyA));
        EXPECT_EQ(cache.get(keyA), review);
        EXPECT_EQ(cache.lookup(keyA), sqlite.lookup(keyA));
    }
    EXPECT_EQ(rows(), (Rows{{keyA, *sqlite.lookup(keyA)}, {keyB, *sqlite.lookup(keyB)}}));
    EXPECT_EQ(rows().at(0).second, R"({"issues":[{"line":3,"severity":"high"}],"md5":"abc",)"
                                   R"("summary":"Grüße, 世界 \"quoted\" \\ back"})");

    CaptureStderr();
    PostgresCache reopened(uri, 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(reopened.get(keyA), review);
    EXPECT_FALSE(reopened.exists(keyA + "x"));
}

TEST_F(PostgresCacheTest, PutReplacesTheRowForTheSameKey) {
    PostgresCache cache(uri, 1);
    cache.put(keyA, {{"summary", "first"}, {"extra", true}});
    cache.put(keyB, {{"summary", "other"}});
    cache.put(keyA, {{"summary", "second"}});

    EXPECT_EQ(cache.get(keyA), json({{"summary", "second"}}));
    EXPECT_EQ(rows(), (Rows{{keyA, R"({"summary":"second"})"}, {keyB, R"({"summary":"other"})"}}));
}

// Keys and results travel as parameters: text that would be SQL is stored as it stands.
TEST_F(PostgresCacheTest, KeysAreExactTextAndNeverSql) {
    std::string upper = keyA;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string hostile = "x'); DROP TABLE analysis_cache; --";
    PostgresCache cache(uri, 1);
    cache.put(keyA, {{"summary", "lower"}});
    EXPECT_FALSE(cache.exists(upper));
    EXPECT_EQ(cache.get(upper), json::object());
    cache.put(upper, {{"summary", "upper"}});
    cache.put(hostile, {{"summary", "'; DELETE FROM analysis_cache; --"}});

    EXPECT_EQ(cache.get(keyA), json({{"summary", "lower"}}));
    EXPECT_EQ(cache.get(upper), json({{"summary", "upper"}}));
    EXPECT_EQ(cache.get(hostile), json({{"summary", "'; DELETE FROM analysis_cache; --"}}));
    EXPECT_EQ(rows().size(), 3u);
}

TEST_F(PostgresCacheTest, NullResultReadsAsEmptyObject) {
    PostgresCache cache(uri, 1);
    insert(keyA, std::nullopt);

    EXPECT_TRUE(cache.exists(keyA));
    EXPECT_EQ(cache.get(keyA), json::object());
    EXPECT_EQ(cache.lookup(keyA), "{}");  // as the SQLite store answers
}

TEST_F(PostgresCacheTest, StoredTextThatIsNotJsonMakesGetThrow) {
    PostgresCache cache(uri, 1);
    const std::vector<std::string> damaged = {"", "{\"summary\":", "{} {}", "{/* c */}", "nul"};
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        const std::string key = keyA + std::to_string(i);
        insert(key, damaged[i]);
        EXPECT_THROW(cache.get(key), json::parse_error) << "stored text: " << damaged[i];
        EXPECT_EQ(cache.lookup(key), damaged[i]);
    }
}

TEST_F(PostgresCacheTest, InvalidUtf8ThrowsBeforeAnythingIsStored) {
    PostgresCache cache(uri, 1);
    CaptureStderr();
    EXPECT_THROW(cache.put(keyA, {{"summary", "bad \xff byte"}}), json::type_error);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(cache.exists(keyA));
    EXPECT_EQ(rows(), Rows{});
}

// Statement failures on a working connection: only `put` reports them, with the server's reason.
TEST_F(PostgresCacheTest, MissingTableMissesAndPutReportsIt) {
    PostgresCache cache(uri, 1);
    cache.put(keyA, {{"summary", "x"}});
    cluster().sql(database, "DROP TABLE analysis_cache");

    CaptureStderr();
    EXPECT_FALSE(cache.exists(keyA));
    EXPECT_EQ(cache.get(keyA), json::object());
    cache.put(keyA, {{"summary", "y"}});
    EXPECT_EQ(GetCapturedStderr(),
              "Failed to insert cache: relation \"analysis_cache\" does not exist\n");
}

// Whatever the server says of its own accord (here a trigger's NOTICE and WARNING on every
// store) never reaches standard error.
TEST_F(PostgresCacheTest, ServerMessagesArePrintedNowhere) {
    { const PostgresCache createsTheTable(uri, 1); }
    cluster().sql(database,
                  "CREATE FUNCTION chatty() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                  "RAISE NOTICE 'storing %', NEW.key; RAISE WARNING 'stored'; RETURN NEW; END $$");
    cluster().sql(database,
                  "CREATE TRIGGER chatty BEFORE INSERT OR UPDATE ON analysis_cache "
                  "FOR EACH ROW EXECUTE FUNCTION chatty()");
    CaptureStderr();
    {
        PostgresCache cache(uri, 1);
        cache.put(keyA, {{"summary", "x"}});
        cache.put(keyA, {{"summary", "y"}});
    }
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(rows(), (Rows{{keyA, R"({"summary":"y"})"}}));
}

// A server that forgets the prepared statements (a pooler handing the session's statements to
// another server connection, say): the operations go on, sent whole, without a word.
TEST_F(PostgresCacheTest, ForgottenPreparedStatementsAreSentWhole) {
    { const PostgresCache createsTheTable(uri, 1); }
    cluster().sql(database,
                  "CREATE FUNCTION forget() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                  "EXECUTE 'DEALLOCATE ALL'; RETURN NULL; END $$");
    cluster().sql(database,
                  "CREATE TRIGGER forget AFTER INSERT ON analysis_cache "
                  "FOR EACH ROW EXECUTE FUNCTION forget()");
    CaptureStderr();
    PostgresCache cache(uri, 1);
    cache.put(keyA, {{"summary", "x"}});
    EXPECT_TRUE(cache.exists(keyA));
    EXPECT_EQ(cache.get(keyA), json({{"summary", "x"}}));
    cache.put(keyA, {{"summary", "y"}});
    cache.put(keyB, {{"summary", "z"}});
    EXPECT_EQ(cache.lookup(keyA), R"({"summary":"y"})");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(rows(), (Rows{{keyA, R"({"summary":"y"})"}, {keyB, R"({"summary":"z"})"}}));
}

// Several threads and two stores (two runs, say) write the same keys at once: every store
// succeeds, one row per key survives holding one of the texts written, and each store keeps
// at most its pool's number of connections.
TEST_F(PostgresCacheTest, ConcurrentPutsOfTheSameKeysAllSucceed) {
    constexpr int kThreads = 8;
    constexpr int kKeys = 40;
    constexpr int kPool = 3;
    CaptureStderr();
    {
        PostgresCache first(uri, kPool);
        PostgresCache second(uri, kPool);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            CacheStore& store = t % 2 == 0 ? static_cast<CacheStore&>(first) : second;
            writers.emplace_back([&store, t] {
                for (int k = 0; k < kKeys; ++k) {
                    const std::string key = keyA + std::to_string(k);
                    store.put(key, {{"summary", "from thread " + std::to_string(t)}});
                    if (!store.exists(key)) {
                        ADD_FAILURE() << "a stored key is missing: " << key;
                    }
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
        EXPECT_LE(cluster().sessionCount(database), 2 * kPool);
    }
    EXPECT_EQ(GetCapturedStderr(), "");

    const Rows stored = rows();
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(kKeys));
    for (const auto& [key, text] : stored) {
        const json result = json::parse(text);
        EXPECT_TRUE(result.at("summary").get<std::string>().starts_with("from thread ")) << text;
    }
}

// A run with one worker holds exactly one connection, however the store is called.
TEST_F(PostgresCacheTest, PoolOfOneOpensOneConnection) {
    PostgresCache cache(uri, 1);
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&cache, t] {
            for (int k = 0; k < 20; ++k) {
                cache.put(keyA + std::to_string(t * 100 + k), {{"summary", "x"}});
                cache.lookup(keyB);
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(cluster().sessionCount(database), 1);
    EXPECT_EQ(rows().size(), 80u);
}

// A server that cannot be used at start, for whatever reason: one line naming the database and
// host, without the password in any form, and after it a store that misses and stays silent.
TEST_F(PostgresCacheTest, UnusableServerAtStartGivesOneLineAndNoCache) {
    const loopback::ClosedPort closed;
    const std::string closedTarget = "reviews on 127.0.0.1:" + std::to_string(closed.port());
    const std::string local = "@127.0.0.1:" + std::to_string(cluster().port()) + "/";
    struct Case {
        std::string uri;
        std::string expectedStart;  // the line up to the reason
        std::string reasonPart;     // a part of the reason
        std::optional<std::string> environmentPassword;
    };
    const std::vector<Case> cases = {
        {"postgresql://reviewer_test:" + kPassword + "@127.0.0.1:" + std::to_string(closed.port()) +
             "/reviews",
         "Cannot connect to cache database " + closedTarget + ": ", "Connection refused",
         std::nullopt},
        {"postgresql://reviewer_test:wrong-" + kPassword + local + database,
         "Cannot connect to cache database " + target() + ": ", "password authentication failed",
         std::nullopt},
        {"postgres://reviewer_test" + local + database,
         "Cannot connect to cache database " + target() + ": ", "password authentication failed",
         "env-" + kPassword},
        {"postgresql://reviewer_test:" + kPassword + local + "no_such_database",
         "Cannot connect to cache database no_such_database on 127.0.0.1:" +
             std::to_string(cluster().port()) + ": ",
         "does not exist", std::nullopt},
        // libpq quotes a malformed password back in its reason.
        {"postgresql://reviewer_test:" + kPassword + "%zz" + local + database,
         "Cannot connect to cache database postgresql://reviewer_test:***", "percent-encoded",
         std::nullopt},
        {"postgresql://reviewer_test" + local + database + "?password=" + kPassword + "&x=1",
         "Cannot connect to cache database postgresql://reviewer_test", "invalid URI query",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const ScopedEnv environment("PGPASSWORD", c.environmentPassword);
        CaptureStderr();
        std::unique_ptr<CacheStore> cache = openCacheStore(c.uri, 4);
        const std::string line = GetCapturedStderr();
        ASSERT_NE(dynamic_cast<PostgresCache*>(cache.get()), nullptr);
        ASSERT_EQ(linesOf(line).size(), 1u) << line;
        EXPECT_TRUE(line.starts_with(c.expectedStart)) << line;
        EXPECT_NE(line.find(c.reasonPart), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with("; going on without the cache\n")) << line;
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;

        CaptureStderr();
        cache->put(keyA, {{"summary", "x"}});
        EXPECT_FALSE(cache->exists(keyA));
        EXPECT_EQ(cache->get(keyA), json::object());
        EXPECT_EQ(cache->lookup(keyA), std::nullopt);
        EXPECT_EQ(GetCapturedStderr(), "");
    }
    EXPECT_EQ(cluster().sql(database, "SELECT to_regclass('analysis_cache') IS NULL").at(0).at(0),
              "t");
}

// The server ends the store's sessions (a restart, a failover, an administrator): one line, one
// reconnection, and the operation under way goes through on the new connection. A second loss
// turns the cache off for the rest of the run.
TEST_F(PostgresCacheTest, LostConnectionReconnectsOnceThenGivesUp) {
    PostgresCache cache(uri, 1);
    cache.put(keyA, {{"summary", "before"}});
    ASSERT_EQ(cluster().terminateSessions(database), 1);

    CaptureStderr();
    cache.put(keyB, {{"summary", "after"}});
    EXPECT_EQ(cache.get(keyA), json({{"summary", "before"}}));
    std::string printed = GetCapturedStderr();
    EXPECT_TRUE(printed.starts_with("Lost connection to cache database " + target() + ": "))
        << printed;
    EXPECT_TRUE(printed.ends_with("; reconnected\n")) << printed;
    EXPECT_EQ(linesOf(printed).size(), 1u) << printed;
    EXPECT_EQ(rows().size(), 2u);

    ASSERT_EQ(cluster().terminateSessions(database), 1);
    CaptureStderr();
    cache.put(keyA + "2", {{"summary", "lost"}});
    EXPECT_FALSE(cache.exists(keyA));
    printed = GetCapturedStderr();
    EXPECT_TRUE(printed.starts_with("Lost connection to cache database " + target() + ": "))
        << printed;
    EXPECT_TRUE(printed.ends_with("; going on without the cache\n")) << printed;
    EXPECT_EQ(linesOf(printed).size(), 1u) << printed;
    EXPECT_EQ(printed.find(kPassword), std::string::npos);
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(cluster().sessionCount(database), 0);
}

TEST_F(PostgresCacheTest, FailedReconnectionTurnsTheCacheOff) {
    PostgresCache cache(uri, 1);
    cache.put(keyA, {{"summary", "before"}});
    cluster().sql("postgres", "ALTER DATABASE " + database + " ALLOW_CONNECTIONS false");
    ASSERT_EQ(cluster().terminateSessions(database), 1);

    CaptureStderr();
    cache.put(keyB, {{"summary", "after"}});
    EXPECT_FALSE(cache.exists(keyA));
    const std::string printed = GetCapturedStderr();
    cluster().sql("postgres", "ALTER DATABASE " + database + " ALLOW_CONNECTIONS true");
    EXPECT_TRUE(printed.starts_with("Lost connection to cache database " + target() + ": "))
        << printed;
    EXPECT_NE(printed.find("; cannot reconnect: "), std::string::npos) << printed;
    EXPECT_NE(printed.find("is not currently accepting connections"), std::string::npos) << printed;
    EXPECT_TRUE(printed.ends_with("; going on without the cache\n")) << printed;
    EXPECT_EQ(linesOf(printed).size(), 1u) << printed;
    EXPECT_EQ(printed.find(kPassword), std::string::npos);

    CaptureStderr();
    cache.put(keyB, {{"summary", "later"}});
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(rows(), (Rows{{keyA, R"({"summary":"before"})"}}));
}

// Every pooled connection dies at once while several workers use them: still one line, one
// reconnection, and every row written.
TEST_F(PostgresCacheTest, LossUnderParallelWorkersIsReportedOnce) {
    constexpr int kThreads = 6;
    constexpr int kKeys = 30;
    PostgresCache cache(uri, kThreads);
    std::vector<std::thread> warmUp;
    for (int t = 0; t < kThreads; ++t) {
        warmUp.emplace_back([&cache] { cache.lookup(keyB); });
    }
    for (std::thread& thread : warmUp) {
        thread.join();
    }
    ASSERT_GE(cluster().terminateSessions(database), 1);

    CaptureStderr();
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&cache, t] {
            for (int k = 0; k < kKeys; ++k) {
                cache.put(keyA + std::to_string(t * 1000 + k), {{"summary", "x"}});
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    const std::string printed = GetCapturedStderr();
    EXPECT_EQ(linesOf(printed).size(), 1u) << printed;
    EXPECT_TRUE(printed.ends_with("; reconnected\n")) << printed;
    EXPECT_EQ(rows().size(), static_cast<std::size_t>(kThreads * kKeys));
}

// Another session holds the table locked, before the store opens or while it is in use: the
// server's lock time-out ends the wait after 10 seconds with one line, and the store is off
// (another connection would wait just as long).
TEST_F(PostgresCacheTest, TableLockedByAnotherSessionCostsOneLineAndTurnsTheCacheOff) {
    for (const bool lockedAtOpen : {true, false}) {
        SCOPED_TRACE(lockedAtOpen ? "locked at open" : "locked while in use");
        SetUp();
        { const PostgresCache createsTheTable(uri, 1); }
        std::optional<PostgresCluster::Session> holder;
        const auto lockTable = [&] {
            holder.emplace(cluster(), database);
            holder->sql("BEGIN");
            holder->sql("LOCK TABLE analysis_cache IN ACCESS EXCLUSIVE MODE");
        };
        if (lockedAtOpen) {
            lockTable();
        }
        CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        PostgresCache cache(uri, 2);
        if (!lockedAtOpen) {
            cache.put(keyA, {{"summary", "before"}});
            lockTable();
        }
        cache.put(keyB, {{"summary", "during"}});
        EXPECT_FALSE(cache.lookup(keyA));
        EXPECT_FALSE(cache.exists(keyA));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // The lock's limit or the statement's, whichever the server notices first.
        const std::string printed = GetCapturedStderr();
        EXPECT_TRUE(printed.starts_with("Cache database " + target() +
                                        " timed out: canceling statement due to "))
            << printed;
        EXPECT_TRUE(printed.ends_with(" timeout; going on without the cache\n")) << printed;
        EXPECT_EQ(linesOf(printed).size(), 1u) << printed;
        EXPECT_LT(elapsed, std::chrono::seconds(25));
        holder.reset();
        EXPECT_EQ(rows().size(), lockedAtOpen ? 0u : 1u);
    }
}

// The server process of the store's connection stops (SIGSTOP): its own timers stop with it and
// its kernel still acknowledges, so only the store's own limit ends the wait. That counts as a
// lost connection: one line, one reconnection, and the store goes on with a new server process.
TEST_F(PostgresCacheTest, StoppedServerProcessCountsAsALostConnection) {
    PostgresCache cache(uri, 1);
    cache.put(keyA, {{"summary", "before"}});
    const std::vector<pid_t> backends = cluster().sessionPids(database);
    ASSERT_EQ(backends.size(), 1u);

    std::string printed;
    std::chrono::steady_clock::duration elapsed{};
    {
        const StoppedProcesses stopped(backends);
        CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        cache.put(keyB, {{"summary", "during"}});
        elapsed = std::chrono::steady_clock::now() - start;
        printed = GetCapturedStderr();
        EXPECT_EQ(cache.get(keyA), json({{"summary", "before"}}));
    }
    EXPECT_EQ(printed, "Lost connection to cache database " + target() +
                           ": no answer within 12 seconds; reconnected\n");
    EXPECT_LT(elapsed, std::chrono::seconds(25));
    EXPECT_EQ(rows(), (Rows{{keyA, R"({"summary":"before"})"}, {keyB, R"({"summary":"during"})"}}));
}

// Stores opening together on a new database all find (or make) the table, quietly.
TEST(PostgresCacheStartTest, StoresOpeningTogetherOnANewDatabaseAllWork) {
    constexpr int kStores = 8;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string database = freshDatabase();
        const std::string uri = postgresCluster().uri(database, ":" + kPassword);
        CaptureStderr();
        std::vector<std::thread> starts;
        for (int i = 0; i < kStores; ++i) {
            starts.emplace_back([&uri, i] {
                PostgresCache cache(uri, 1);
                cache.put(keyA + std::to_string(i), {{"summary", "x"}});
            });
        }
        for (std::thread& start : starts) {
            start.join();
        }
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(
            postgresCluster().sql(database, "SELECT count(*) FROM analysis_cache").at(0).at(0),
            std::to_string(kStores));
    }
}

// A table of another shape is found when the store opens: one line, and the store is off, rather
// than a failed statement for every file.
TEST_F(PostgresCacheTest, TableThatDoesNotFitCostsOneLineAtOpen) {
    struct Case {
        const char* table;
        const char* problem;  // nullptr: it fits
    };
    const Case cases[] = {
        {"(key TEXT PRIMARY KEY, value TEXT)", "no column \"result\""},
        {"(hash TEXT PRIMARY KEY, result TEXT)", "no column \"key\""},
        {"(key TEXT PRIMARY KEY, result INTEGER)", "column \"result\" is integer, not text"},
        {"(key BYTEA PRIMARY KEY, result TEXT)", "column \"key\" is bytea, not text"},
        {"(key TEXT, result TEXT)", "column \"key\" has no unique index of its own"},
        {"(key TEXT, result TEXT, PRIMARY KEY (key, result))",
         "column \"key\" has no unique index of its own"},
        {"(key TEXT PRIMARY KEY, result TEXT, owner TEXT NOT NULL)",
         "column \"owner\" needs a value"},
        {"(id SERIAL, key VARCHAR(100) UNIQUE, result VARCHAR, note TEXT NOT NULL DEFAULT 'n')",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        SetUp();
        cluster().sql(database, std::string("CREATE TABLE analysis_cache ") + c.table);
        cluster().sql(database, "ALTER TABLE analysis_cache OWNER TO " + PostgresCluster::kRole);
        CaptureStderr();
        {
            PostgresCache cache(uri, 2);
            cache.put(keyA, {{"summary", "x"}});
            EXPECT_EQ(cache.lookup(keyA).has_value(), c.problem == nullptr);
        }
        const std::string expected = c.problem == nullptr
                                         ? ""
                                         : "Cache table \"analysis_cache\" in " + target() +
                                               " does not fit: " + c.problem +
                                               "; going on without the cache\n";
        EXPECT_EQ(GetCapturedStderr(), expected);
    }
}

TEST(CacheFactoryTest, PostgresUrisGetTheServerStoreAndEverythingElseAFile) {
    const TempDir dir;
    const std::string database = freshDatabase();
    const std::string uri = postgresCluster().uri(database, ":" + kPassword);
    const std::string shortUri = "postgres" + uri.substr(std::string("postgresql").size());
    CaptureStderr();
    EXPECT_NE(dynamic_cast<PostgresCache*>(openCacheStore(uri, 2).get()), nullptr);
    EXPECT_NE(dynamic_cast<PostgresCache*>(openCacheStore(shortUri, 1).get()), nullptr);
    const std::string path = (dir.path() / "postgresql:").string();
    EXPECT_NE(dynamic_cast<AnalysisCache*>(openCacheStore(path, 1).get()), nullptr);
    EXPECT_NE(dynamic_cast<AnalysisCache*>(openCacheStore("", 1).get()), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
