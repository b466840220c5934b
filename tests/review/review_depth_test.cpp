#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/ai_client.h"
#include "cache/analysis_cache.h"
#include "review/code_analyzer.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace {

// {"a":[[...]]}: `levels` nested containers in all, the object included.
std::string nested(int levels) {
    const auto arrays = static_cast<std::size_t>(levels - 1);
    return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

loopback::Reply chatReply(const std::string& content) {
    loopback::Reply reply;
    reply.body = json{{"choices", json::array({{{"message", {{"content", content}}}}})}}.dump();
    return reply;
}

struct DepthCase {
    int levels;
    bool accepted;
};

// The JSON library writes values out recursively: before the depth limit, a reply nested some
// 100 000 levels deep (a 200 KB body) overflowed the stack while the review was being stored,
// and the whole run died with a segmentation fault.
TEST(ReviewDepth, RepliesNestedBeyondTheLimitAreRefusedAndNotStored) {
    const std::vector<DepthCase> cases = {
        {CodeAnalyzer::kMaxReviewDepth, true},
        {CodeAnalyzer::kMaxReviewDepth + 1, false},
        {200000, false},
    };
    for (const DepthCase& depth : cases) {
        SCOPED_TRACE(depth.levels);
        const TempDir dir;
        const std::string file = dir.write("deep.cpp", "int main() { return 0; }\n").string();
        loopback::Server model(
            [&](const loopback::Request&) { return chatReply(nested(depth.levels)); });
        AiClient aiClient("key", model.url("/v1/"));
        AnalysisCache cache((dir.path() / "cache.db").string());
        CodeAnalyzer analyzer(aiClient, cache, "model");

        const json first = analyzer.analyzeFile(file);
        const json second = analyzer.analyzeFile(file);
        if (depth.accepted) {
            ASSERT_TRUE(first.contains("md5")) << first.dump().substr(0, 200);
            EXPECT_EQ(second, first);
            EXPECT_EQ(model.requestCount(), 1u) << "the second call is answered from the cache";
            EXPECT_FALSE(json::array({{{"result", second}}}).dump(4).empty());
        } else {
            const json refused = {{"error", "API Error: Reply nests deeper than " +
                                                std::to_string(CodeAnalyzer::kMaxReviewDepth) +
                                                " levels"}};
            EXPECT_EQ(first, refused);
            EXPECT_EQ(second, refused);
            EXPECT_EQ(model.requestCount(), 2u) << "a refused reply is not cached";
        }
    }
}

}  // namespace
