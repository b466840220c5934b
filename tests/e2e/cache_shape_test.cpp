// A cache file whose table has another shape (left by another program or an older layout): the
// run says so once and reviews everything, instead of a failed insert for every file.

#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

void createTable(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(status, SQLITE_OK) << sql;
}

TEST(CacheShape, TableWithoutTheResultColumnCostsOneLine) {
    Workspace project;
    project.write("a.cpp", "int a;\n");
    project.write("b.cpp", "int b;\n");
    createTable(project.cachePath(), "CREATE TABLE cache (hash TEXT PRIMARY KEY, value TEXT);");
    loopback::Server model(reviewingHandler());
    const RunConfig config = project.config(model);

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const ChildResult result = runReviewer(config);

        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "Cache table \"cache\" in " + project.cachePath() +
                                  " does not fit: no column \"result\"; going on without the "
                                  "cache\n");
        const std::vector<std::string> scan =
            expectRunFrame(result.out, project.folder(), kCompletionLine);
        EXPECT_EQ(analyzedPaths(scan).size(), 2u);
        EXPECT_EQ(cachedPaths(scan), std::vector<std::string>{});
        EXPECT_EQ(model.requestCount(), 2u * static_cast<std::size_t>(run));
    }
}

}  // namespace
}  // namespace e2e
