// REVIEW_STAT_INDEX from the outside: the same output either way, the index only with 1, and
// beside a PostgreSQL cache a local file of its own.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

// False also covers a database that is missing or cannot be queried. The read-only open creates no
// file, so asking cannot change the answer.
bool hasStatIndexTable(const std::string& database) {
    sqlite3* db = nullptr;
    bool found = false;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name = 'stat_index';",
                               -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            found = sqlite3_column_int(statement, 0) == 1;
        }
        // A failed prepare leaves the statement null, which SQLite accepts here as a no-op. This
        // has to come before the close, since sqlite3_close refuses a connection that still has an
        // open statement.
        sqlite3_finalize(statement);
    }
    // Needed after a failed open too, because SQLite usually hands back a handle even then.
    sqlite3_close(db);
    return found;
}

// Everything but the elapsed-time line.
std::string withoutTiming(const std::string& out) {
    std::string kept;
    for (const std::string& line : linesOf(out)) {
        if (!line.starts_with("Analyzing took: ")) {
            kept += line + "\n";
        }
    }
    return kept;
}

TEST(StatIndexSetting, ZeroNeitherReadsNorWritesTheIndexAndOneChangesNoOutput) {
    Workspace project;
    project.write("a.cpp", "int a;\n");
    project.write("lib/b.lua", "local b = 1\n");
    project.write("empty.cpp", "");
    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);

    config.env["REVIEW_STAT_INDEX"] = "0";
    const ChildResult first = runReviewer(config);
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_FALSE(hasStatIndexTable(project.cachePath()));
    // The comparison run starts with the cache the first run filled, as the indexed runs below do,
    // so a difference cannot come from cold against warm reviews.
    const ChildResult unindexed = runReviewer(config);
    const std::string report = readWholeFile(reportPath(project.folder()));
    EXPECT_FALSE(hasStatIndexTable(project.cachePath()));

    config.env["REVIEW_STAT_INDEX"] = "1";
    // Run 1 starts without the table, as asserted above, and has to create it; run 2 finds the one
    // run 1 left.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const ChildResult indexed = runReviewer(config);
        EXPECT_EQ(indexed.exitStatus, unindexed.exitStatus);
        EXPECT_EQ(withoutTiming(indexed.out), withoutTiming(unindexed.out));
        EXPECT_EQ(indexed.err, unindexed.err);
        EXPECT_EQ(readWholeFile(reportPath(project.folder())), report);
        EXPECT_TRUE(hasStatIndexTable(project.cachePath()));
    }
    // Counts all four runs so far: two requests for three files, one of them empty, leave no room
    // for reviewing the two with content again.
    EXPECT_EQ(model.requestCount(), 2u);

    // A value other than 0 and 1 ends the run with status 1, and the error has to name the
    // setting.
    config.env["REVIEW_STAT_INDEX"] = "2";
    const ChildResult refused = runReviewer(config);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.err.find("REVIEW_STAT_INDEX"), std::string::npos) << refused.err;
}

TEST(StatIndexSetting, BesideAPostgresCacheTheIndexIsALocalFile) {
    Workspace project;
    project.write("a.cpp", "int a;\n");
    loopback::Server model(reviewingHandler());
    const loopback::ClosedPort closedPort;
    RunConfig config = project.config(model);
    // Nothing answers there: the run goes on without the cache, and still keeps the stats.
    config.cachePath = "postgresql://127.0.0.1:" + std::to_string(closedPort.port()) + "/cache";
    // Inside the workspace, so the test knows where to look for the index and the user's own cache
    // folder stays out of it.
    const fs::path cacheHome = project.root().path() / "xdg-cache";
    config.env["XDG_CACHE_HOME"] = cacheHome.string();
    const ChildResult result = runReviewer(config);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_TRUE(hasStatIndexTable((cacheHome / "reviewer" / "stat_index.db").string()));
}

}  // namespace
}  // namespace e2e
