// A REVIEW_SHARD that cannot be used ends the run before anything is read, sent or written.

#include <filesystem>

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
