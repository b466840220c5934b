// A REVIEW_SHARD that cannot be used ends the run before anything is read, sent or written.

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

TEST(ShardSetting, BadValueEndsTheRunBeforeAnythingIsSent) {
    Workspace project;
    project.write("src/main.cpp", "int main() { return 0; }\n");
    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    config.env["REVIEW_SHARD"] = "4/3";
    const ChildResult run = runReviewer(config);

    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Invalid REVIEW_SHARD: '4/3' (expected i/n with 1 <= i <= n <= 1000)\n");
    EXPECT_EQ(model.requestCount(), 0u);
    EXPECT_FALSE(readReport(project.folder()));
    EXPECT_FALSE(std::filesystem::exists(project.cachePath()));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Every file of a tree lands in exactly one shard's report, for any number of shards, and the
// shards' union is the whole run's report.
TEST(ShardSetting, ShardsSplitTheTreeWithoutGapOrOverlap) {
    Workspace project;
    for (int i = 0; i < 40; ++i) {
        project.write("dir" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".cpp",
                      "int f" + std::to_string(i) + ";\n");
    }
    loopback::Server model(reviewingHandler());
    const auto filesOf = [&](const std::string& shard) {
        RunConfig config = project.config(model);
        if (!shard.empty()) {
            config.env["REVIEW_SHARD"] = shard;
        }
        const ChildResult run = runReviewer(config);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        std::multiset<std::string> files;
        for (const json& entry : requireReport(project.folder())) {
            files.insert(entry.at("file").get<std::string>());
        }
        return files;
    };
    const std::multiset<std::string> all = filesOf("");
    ASSERT_EQ(all.size(), 40u);
    for (const int count : {1, 2, 3, 7}) {
        SCOPED_TRACE(count);
        std::multiset<std::string> united;
        for (int index = 1; index <= count; ++index) {
            const auto part = filesOf(std::to_string(index) + "/" + std::to_string(count));
            if (count > 1) {
                EXPECT_LT(part.size(), all.size());
            }
            united.insert(part.begin(), part.end());
        }
        EXPECT_EQ(united, all);  // a multiset: a file in two shards would show twice
    }
}

}  // namespace
}  // namespace e2e
