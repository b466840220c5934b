// A run of many large replies: each reply is let go once its review is stored and its entry
// written, so that the run's peak memory does not grow with the number of replies.

#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

constexpr long kMiB = 1024 * 1024;
constexpr long kReplyMiB = 4;

// Peak resident size in MiB of a run over `files` files, each answered with a review whose
// description takes kReplyMiB.
long peakMiBOfRun(int files) {
    Workspace project;
    for (int i = 0; i < files; ++i) {
        project.write("f" + std::to_string(i) + ".cpp", "int f" + std::to_string(i) + ";\n");
    }
    json review = reviewOf("int f;\n");
    review["issues"][0]["description"] = std::string(kReplyMiB * kMiB, 'm');
    const loopback::Reply reply = chatReply(review.dump());
    loopback::Server model([&reply](const loopback::Request&) { return reply; });

    RunConfig config = project.config(model);
    config.measurePeakRss = true;
    config.env["REVIEW_JOBS"] = "4";
    config.env["REVIEW_MARKDOWN"] = project.root().path().string() + "/summary.md";
    config.env["REVIEW_SARIF"] = project.root().path().string() + "/run.sarif";
    // In a sanitizer build, freed blocks would wait in the allocator's quarantine (256 MiB)
    // before going back; without it, large blocks are unmapped when freed, as in a plain build.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    config.env["ASAN_OPTIONS"] = std::string(inherited != nullptr ? inherited : "") +
                                 ":detect_leaks=1:quarantine_size_mb=0:"
                                 "thread_local_quarantine_size_kb=0";
    config.timeoutSeconds = 240;
    const ChildResult run = runReviewer(config);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(cacheRows(project.cachePath()).size(), static_cast<std::size_t>(files));
    EXPECT_EQ(requireReport(project.folder()).size(), static_cast<std::size_t>(files));
    return run.peakRssKiB / 1024;
}

TEST(ReplyMemory, PeakDoesNotGrowWithTheNumberOfLargeReplies) {
    constexpr int kFew = 4;
    constexpr int kMany = 20;
    const long few = peakMiBOfRun(kFew);
    const long many = peakMiBOfRun(kMany);
    std::cout << "[ figures  ] peak RSS with " << kFew << " replies of " << kReplyMiB
              << " MiB: " << few << " MiB, with " << kMany << ": " << many << " MiB\n";
    // Held until the end, the 16 further replies would take 64 MiB as reviews alone, and as
    // much again in each output's text (before entries were streamed: 194 MiB more for 12).
    // The margin is for the allocator's and the workers' jitter: about 10 MiB either way on a
    // quiet machine, and up to the margin's first 32 MiB when other work slows the workers and
    // more replies are parsed at once; the reviews alone, held, would go past it.
    EXPECT_LT(many - few, 12 * kReplyMiB);
}

}  // namespace
}  // namespace e2e
