// REVIEW_MAX_BYTES: a file of exactly the limit is sent, one byte more is refused.

#include <cstddef>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ai/ai_client.h"
#include "cache/analysis_cache.h"
#include "review/code_analyzer.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Tells sent from refused by the error text alone: a file within the limit gets as far as the
// closed port and fails there, a larger one is turned down with its own message.
class FileSizeLimit : public testing::Test {
  protected:
    FileSizeLimit()
        : ai("test-key", closedPort.url("/v1/")), cache((tree.path() / "cache.db").string()) {}

    // The size is part of the name, so the file at the limit and the one a byte longer exist side
    // by side.
    std::string fileOf(std::size_t size) const {
        return tree.write("f" + std::to_string(size) + ".cpp", std::string(size, 'x')).string();
    }

    // tree and closedPort stay ahead of ai and cache, whose initialisers use them, as members are
    // built in the order of their declaration.
    TempDir tree;
    const loopback::ClosedPort closedPort;  // a file that is sent gets an "API Error: "
    AiClient ai;
    AnalysisCache cache;
};

TEST_F(FileSizeLimit, TheLimitItselfIsSentAndOneByteMoreIsNot) {
    for (const std::size_t limit : {std::size_t{1}, std::size_t{50000}, std::size_t{10000000}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        AnalyzerOptions options;
        options.maxFileBytes = limit;
        CodeAnalyzer analyzer(ai, cache, "test-model", options);
        const std::string exact = fileOf(limit);
        const std::string over = fileOf(limit + 1);

        // The captured text is dropped; capturing only keeps the output of both runs out of the
        // test log.
        testing::internal::CaptureStderr();
        const json sent = analyzer.analyzeFile(exact);
        const json refused = analyzer.analyzeFile(over);
        testing::internal::GetCapturedStderr();

        EXPECT_TRUE(sent.at("error").get<std::string>().starts_with("API Error: ")) << sent;
        EXPECT_EQ(refused, json({{"error", "File too large for analysis: " + over}}));
    }
}

TEST_F(FileSizeLimit, DefaultsToFiftyThousandBytes) {
    EXPECT_EQ(AnalyzerOptions().maxFileBytes, 50000u);
    CodeAnalyzer analyzer(ai, cache, "test-model");
    // One byte over the default, with an analyzer that was given no options.
    const std::string over = fileOf(50001);
    EXPECT_EQ(analyzer.analyzeFile(over),
              json({{"error", "File too large for analysis: " + over}}));
}

}  // namespace
