// Symbolic links retargeted while the run goes on, between the inside-the-folder check and the
// open: no outside content may ever reach the model or the report.

#include <atomic>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kLinks = 40;
constexpr int kRuns = 15;
const std::string kInside = "int inside() { return 1; }\n";
const std::string kSecret = "root:x:0:0:secret from outside the folder\n";

// A race run many times: a thread keeps retargeting every link between a file inside the folder
// and one outside. Each run must finish with the outside file read nowhere.
// Disabled until the file analysis opens its sources through openSourceForReview (the folder
// walk's check alone cannot see a link retargeted after it).
TEST(LinkSwap, LinkRetargetedDuringTheRunNeverSendsTheOutsideFile) {
    Workspace project;
    project.write("inside.cpp", kInside);
    const std::string secret = project.root().write("outside/secret.cpp", kSecret).string();
    const fs::path staging = project.root().path() / "staging";
    fs::create_directory(staging);
    for (int i = 0; i < kLinks; ++i) {
        fs::create_symlink("inside.cpp", project.pathOf("l_" + std::to_string(i) + ".cpp"));
    }

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (unsigned round = 0; !stop; ++round) {
            for (int i = 0; i < kLinks && !stop; ++i) {
                const fs::path staged = staging / std::to_string(i);
                fs::create_symlink((round + i) % 2 == 0 ? secret : "inside.cpp", staged);
                fs::rename(staged, project.pathOf("l_" + std::to_string(i) + ".cpp"));
            }
        }
    });

    loopback::Server model(reviewingHandler());
    std::size_t reviewed = 0;
    std::size_t skipped = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fs::remove(project.cachePath());  // a cached review of the secret would hide a request
        const ChildResult result = runReviewer(project.config(model));
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const json report = requireReport(project.folder());
        for (const json& entry : report) {
            const json& review = entry.at("result");
            EXPECT_NE(review.value("md5", ""), md5Of(kSecret)) << entry.at("file");
            reviewed += review.contains("md5") ? 1 : 0;
        }
        for (const std::string& line : linesOf(result.err)) {
            EXPECT_TRUE(line.starts_with("Skipping symbolic link to a file outside the folder: "))
                << line;
            ++skipped;
        }
    }
    stop = true;
    swapper.join();

    for (const loopback::Request& request : model.requests()) {
        EXPECT_EQ(codeOf(request).find("secret from outside"), std::string::npos);
    }
    std::cout << "[ figures  ] " << kRuns << " runs over " << kLinks << " links: " << reviewed
              << " reviews of the inside file, " << skipped << " links skipped as outside\n";
}

}  // namespace
}  // namespace e2e
