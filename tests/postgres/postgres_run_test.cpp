// Whole runs of the real reviewer with its cache in PostgreSQL: what a second run (does not)
// send, what the rows are, what a user sees when the server is away, and that the password shows
// nowhere.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"
#include "postgres/postgres_environment.h"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;

const std::string& kPassword = PostgresCluster::kPassword;

std::set<std::string> sorted(const Strings& items) {
    return {items.begin(), items.end()};
}

void expectNoPassword(const ChildResult& run) {
    EXPECT_EQ(run.out.find(kPassword), std::string::npos) << "the password shows on stdout";
    EXPECT_EQ(run.err.find(kPassword), std::string::npos) << "the password shows on stderr";
}

std::map<std::string, std::string> postgresRows(const std::string& database) {
    std::map<std::string, std::string> rows;
    for (const PostgresCluster::Row& row :
         postgresCluster().sql(database, "SELECT key, result FROM analysis_cache")) {
        rows[*row.at(0)] = row.at(1).value_or("<null>");
    }
    return rows;
}

const std::map<std::string, std::string> kSources = {
    {"src/main.cpp", "int main() { return 0; }\n"},
    {"include/util.h", "#pragma once\nint twice(int x);\n"},
    {"app/Tool.cs", "class Tool {}\n"},
    {"web/index.php", "<?php echo 'hi';\n"},
    {"addons/tool/init.lua", "local x = 1\n"},
};

void writeSources(const Workspace& project) {
    for (const auto& [relative, content] : kSources) {
        project.write(relative, content);
    }
}

// Two runs over one database: the second asks the model nothing, and the rows are exactly those
// an SQLite cache holds after the same run.
TEST(PostgresRun, SecondRunIsAnsweredFromTheDatabase) {
    const std::string database = freshDatabase();
    Workspace project;
    writeSources(project);
    Strings paths;
    for (const auto& [relative, content] : kSources) {
        paths.push_back(project.pathOf(relative));
    }

    loopback::Server sqliteModel(reviewingHandler());
    const ChildResult sqliteRun = runReviewer(project.config(sqliteModel));
    ASSERT_EQ(sqliteRun.exitStatus, 0) << sqliteRun.err;

    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    config.cachePath = postgresCluster().uri(database, ":" + kPassword);
    const ChildResult first = runReviewer(config);
    EXPECT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_EQ(first.err, "");
    expectNoPassword(first);
    const Strings firstScan = expectRunFrame(first.out, project.folder(), kCompletionLine);
    EXPECT_EQ(sorted(analyzedPaths(firstScan)), sorted(paths));
    EXPECT_EQ(cachedPaths(firstScan), Strings{});
    EXPECT_EQ(model.requestCount(), kSources.size());
    const std::string report = readWholeFile(reportPath(project.folder()));
    EXPECT_EQ(postgresRows(database), cacheRows(project.cachePath()));

    loopback::Server silent(reviewingHandler());
    config.apiUrl = modelUrl(silent);
    const ChildResult second = runReviewer(config);
    EXPECT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_EQ(second.err, "");
    expectNoPassword(second);
    EXPECT_EQ(silent.requestCount(), 0u);
    const Strings secondScan = expectRunFrame(second.out, project.folder(), kCompletionLine);
    EXPECT_EQ(sorted(cachedPaths(secondScan)), sorted(paths));
    EXPECT_EQ(readWholeFile(reportPath(project.folder())), report);
}

// The password may come from the environment instead of the URI: it works the same and shows
// nowhere either.
TEST(PostgresRun, PasswordFromTheEnvironmentWorksAndStaysHidden) {
    const std::string database = freshDatabase();
    Workspace project;
    writeSources(project);
    setenv("PGPASSWORD", kPassword.c_str(), 1);  // inherited by the reviewer
    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    config.cachePath = postgresCluster().uri(database, "");
    const ChildResult first = runReviewer(config);
    const ChildResult second = runReviewer(config);
    unsetenv("PGPASSWORD");

    EXPECT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_EQ(first.err + second.err, "");
    expectNoPassword(first);
    expectNoPassword(second);
    EXPECT_EQ(model.requestCount(), kSources.size()) << "the second run asked again";
    EXPECT_EQ(postgresRows(database).size(), kSources.size());
}

// A server that is not there costs one line; the run reviews everything and succeeds, and the
// next run (nothing having been stored) reviews everything again.
TEST(PostgresRun, ServerThatIsDownCostsOneLineAndNothingElse) {
    Workspace project;
    writeSources(project);
    const loopback::ClosedPort closed;
    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    config.cachePath = "postgresql://reviewer_test:" + kPassword +
                       "@127.0.0.1:" + std::to_string(closed.port()) + "/reviews";

    for (int run = 1; run <= 2; ++run) {
        const ChildResult result = runReviewer(config);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        expectNoPassword(result);
        const Strings lines = linesOf(result.err);
        ASSERT_EQ(lines.size(), 1u) << result.err;
        EXPECT_TRUE(lines[0].starts_with("Cannot connect to cache database reviews on 127.0.0.1:" +
                                         std::to_string(closed.port()) + ": "))
            << lines[0];
        const Strings scan = expectRunFrame(result.out, project.folder(), kCompletionLine);
        EXPECT_EQ(cachedPaths(scan), Strings{});
        EXPECT_EQ(model.requestCount(), run * kSources.size());
    }
}

void createTableOwnedByTheRole(const std::string& database, const std::string& columns) {
    postgresCluster().sql(database, "CREATE TABLE analysis_cache " + columns);
    postgresCluster().sql(database,
                          "ALTER TABLE analysis_cache OWNER TO " + PostgresCluster::kRole);
}

std::string targetOf(const std::string& database) {
    return database + " on 127.0.0.1:" + std::to_string(postgresCluster().port());
}

// Another session holds the table locked for longer than the run: the server's lock time-out
// ends the wait with one line, and the run reviews everything without the cache.
TEST(PostgresRun, TableLockedByAnotherSessionCostsOneLine) {
    const std::string database = freshDatabase();
    createTableOwnedByTheRole(database, "(key TEXT PRIMARY KEY, result TEXT)");
    const PostgresCluster::Session holder(postgresCluster(), database);
    holder.sql("BEGIN");
    holder.sql("LOCK TABLE analysis_cache IN ACCESS EXCLUSIVE MODE");
    Workspace project;
    writeSources(project);
    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    config.cachePath = postgresCluster().uri(database, ":" + kPassword);

    const auto start = std::chrono::steady_clock::now();
    const ChildResult run = runReviewer(config);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(run.exitStatus, 0) << run.err;
    expectNoPassword(run);
    const Strings lines = linesOf(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_TRUE(lines[0].starts_with("Cache database " + targetOf(database) +
                                     " timed out: canceling statement due to "))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" timeout; going on without the cache")) << lines[0];
    EXPECT_LT(elapsed, std::chrono::seconds(25));
    EXPECT_EQ(model.requestCount(), kSources.size());
    expectRunFrame(run.out, project.folder(), kCompletionLine);
}

// The server process of the run's connection is stopped while the model answers: its timers stop
// with it, so the run's own limit ends the wait; that is a lost connection, reopened once, and
// the review is still stored.
TEST(PostgresRun, StoppedServerProcessCostsOneLineAndOneReconnection) {
    const std::string database = freshDatabase();
    Workspace project;
    project.write("src/main.cpp", kSources.at("src/main.cpp"));
    std::mutex mutex;
    std::optional<StoppedProcesses> stopped;  // resumed when the test ends, however it ends
    loopback::Server model([&](const loopback::Request& request) {
        const std::lock_guard lock(mutex);
        if (!stopped) {
            stopped.emplace(postgresCluster().sessionPids(database));
        }
        return chatReply(reviewOf(codeOf(request)).dump());
    });
    RunConfig config = project.config(model);
    config.cachePath = postgresCluster().uri(database, ":" + kPassword);

    const auto start = std::chrono::steady_clock::now();
    const ChildResult run = runReviewer(config);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    {
        const std::lock_guard lock(mutex);
        stopped.reset();
    }

    EXPECT_EQ(run.exitStatus, 0) << run.err;
    expectNoPassword(run);
    EXPECT_EQ(run.err, "Lost connection to cache database " + targetOf(database) +
                           ": no answer within 12 seconds; reconnected\n");
    EXPECT_LT(elapsed, std::chrono::seconds(25));
    EXPECT_EQ(postgresRows(database).size(), 1u);
}

// Eight runs start at once on a new database: all of them create or find the table, quietly,
// and every review is stored.
TEST(PostgresRun, EightRunsStartingTogetherOnANewDatabaseAllCache) {
    constexpr std::size_t kRuns = 8;
    const std::string database = freshDatabase();
    std::vector<ChildResult> results(kRuns);
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < kRuns; ++i) {
        runs.emplace_back([&, i] {
            Workspace project;
            project.write("f.cpp", "int f" + std::to_string(i) + ";\n");
            loopback::Server model(reviewingHandler());
            RunConfig config = project.config(model);
            config.cachePath = postgresCluster().uri(database, ":" + kPassword);
            results[i] = runReviewer(config);
        });
    }
    for (std::thread& run : runs) {
        run.join();
    }
    for (std::size_t i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].exitStatus, 0) << results[i].err;
        EXPECT_EQ(results[i].err, "");
    }
    EXPECT_EQ(postgresRows(database).size(), kRuns);
}

// A table of another shape is said once at the start; the run reviews everything.
TEST(PostgresRun, TableThatDoesNotFitCostsOneLine) {
    const std::string database = freshDatabase();
    createTableOwnedByTheRole(database, "(key TEXT PRIMARY KEY, summary TEXT)");
    Workspace project;
    writeSources(project);
    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    config.cachePath = postgresCluster().uri(database, ":" + kPassword);

    const ChildResult run = runReviewer(config);

    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "Cache table \"analysis_cache\" in " + targetOf(database) +
                           " does not fit: no column \"result\"; going on without the cache\n");
    EXPECT_EQ(model.requestCount(), kSources.size());
    expectRunFrame(run.out, project.folder(), kCompletionLine);
}

// A row of the shared cache holding JSON that is no review object costs that file one fresh
// review, not the run, also when the local stat index proves the file unchanged.
TEST(PostgresRun, RowHoldingNoObjectIsReviewedAfresh) {
    const std::string database = freshDatabase();
    Workspace project;
    writeSources(project);
    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    config.cachePath = postgresCluster().uri(database, ":" + kPassword);
    const std::filesystem::path cacheHome = project.root().path() / "xdg-cache";
    config.env["XDG_CACHE_HOME"] = cacheHome.string();
    const ChildResult fill = runReviewer(config);
    ASSERT_EQ(fill.exitStatus, 0) << fill.err;
    // As if the run had recorded the files a minute after they last changed.
    executeSql((cacheHome / "reviewer" / "stat_index.db").string(),
               "UPDATE stat_index SET recorded_ns = recorded_ns + 60000000000;");
    const std::string& content = kSources.at("src/main.cpp");
    postgresCluster().sql(database, "UPDATE analysis_cache SET result = '[1,2]' WHERE key LIKE '" +
                                        md5Of(content) + "_%'");

    const ChildResult run = runReviewer(config);

    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "Ignoring damaged cache entry for " + project.pathOf("src/main.cpp") +
                           ": [json.exception.type_error.305] cannot use operator[] with a string "
                           "argument with array\n");
    EXPECT_EQ(model.requestCount(), kSources.size() + 1);
    const std::map<std::string, std::string> rows = postgresRows(database);
    EXPECT_EQ(rows.size(), kSources.size());
    for (const auto& [key, row] : rows) {
        EXPECT_TRUE(json::parse(row).is_object()) << key << ": " << row;
    }
}

}  // namespace
}  // namespace e2e
