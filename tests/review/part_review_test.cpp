/*
 * Checks how the reviews of a large file's parts are joined into one review of the whole file, and
 * how the prompts for parts are worded. Each test builds a list of parts by hand, with line
 * ranges, hashes and review JSON, and compares what assemblePartReviews returns with literal JSON.
 * No model, cache or source file is involved. The last test compares the prompt strings alone.
 */
#include "review/part_review.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "review/review_prompts.h"

namespace {

// The first two numbers of the range stay zero, so the expected results rest on the line numbers,
// the hash and the review alone.
ReviewedPart partOf(std::size_t first, std::size_t last, const std::string& md5, json review) {
    return {{0, 0, first, last}, md5, std::move(review)};
}

TEST(PartReview, JoinsSummariesMapsIntegerLinesAndListsTheParts) {
    const std::vector<ReviewedPart> parts = {
        partOf(1, 40, "a1",
               {{"summary", "Sound."},
                {"issues", {{{"severity", "low"}, {"line", 3}}, {{"line", "3-4"}}}}}),
        partOf(41, 41, "b2", {{"summary", "One long line."}, {"issues", json::array()}}),
        partOf(41, 90, "c3",
               {{"issues", {{{"line", 1}, {"description", "d"}}, {{"line", 2.5}}, "odd"}}}),
    };
    const json result = assemblePartReviews(parts, "whole");
    // A part without a summary keeps its label with nothing after it.
    EXPECT_EQ(result.at("summary"),
              "Lines 1\u201340: Sound.\nLines 41\u201341: One long line.\nLines 41\u201390: ");
    EXPECT_EQ(result.at("issues"), json::parse(R"([
        {"severity": "low", "line": 3}, {"line": null},
        {"line": 41, "description": "d"}, {"line": null}, "odd"])"));
    EXPECT_EQ(result.at("md5"), "whole");
    EXPECT_EQ(result.at("parts"), json::parse(R"([
        {"first_line": 1, "last_line": 40, "md5": "a1"},
        {"first_line": 41, "last_line": 41, "md5": "b2"},
        {"first_line": 41, "last_line": 90, "md5": "c3"}])"));
}

TEST(PartReview, MapsOnlyLinesInsideThePartAndMakesAnyOtherValueNoLine) {
    // A part of lines 531-650: 120 lines. An integer outside 1..120 would name a line of
    // another part (or one before the file), and a value that is no integer counts from the
    // part's start all the same, so either becomes null.
    const struct {
        json partLine;
        json fileLine;
    } cases[] = {
        {0, nullptr},
        {-3, nullptr},
        {1, 531},
        {120, 650},
        {121, nullptr},
        {130, nullptr},
        {json(std::numeric_limits<std::uint64_t>::max()), nullptr},
        {json(std::numeric_limits<std::int64_t>::min()), nullptr},
        {"12", nullptr},
        {12.0, nullptr},
        {2.5, nullptr},
        {true, nullptr},
        {json::object({{"line", 12}}), nullptr},
        {json::array({12}), nullptr},
        {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const std::vector<ReviewedPart> parts = {
            partOf(531, 650, "a1", {{"issues", {{{"line", c.partLine}}}}})};
        EXPECT_EQ(assemblePartReviews(parts, "whole").at("issues").at(0).at("line"), c.fileLine)
            << "part line " << c.partLine.dump();
    }
}

TEST(PartReview, TheFirstFailedPartIsTheFilesError) {
    const std::vector<ReviewedPart> parts = {
        partOf(1, 40, "a1", {{"summary", "Sound."}}),
        partOf(41, 90, "b2", {{"error", "API Error: HTTP 500"}}),
        partOf(91, 95, "c3", {{"error", "API Error: timeout"}}),
    };
    // The place of the part goes in after the "API Error: " prefix, which stays in front. The
    // whole object is compared, so neither the first part's summary nor the third part's error may
    // appear.
    EXPECT_EQ(assemblePartReviews(parts, "whole"),
              json({{"error", "API Error: part 2 of 3 (lines 41\u201390): HTTP 500"}}));
}

TEST(PartPrompts, AreTheLanguagePromptAndOneFixedParagraph) {
    for (int language = 0; language <= 5; ++language) {
        const std::string plain = prompts::systemPromptFor(language);
        // Exact equality: the paragraph is appended with no separator added, and the language
        // prompt before it stays unchanged.
        EXPECT_EQ(prompts::systemPromptFor(language, prompts::kExcerptParagraph),
                  plain + std::string(prompts::kExcerptParagraph));
        EXPECT_EQ(prompts::systemPromptFor(language, prompts::kWholeFileParagraph),
                  plain + std::string(prompts::kWholeFileParagraph));
    }
    EXPECT_NE(prompts::kExcerptParagraph.find("excerpt"), std::string_view::npos);
    EXPECT_NE(prompts::kWholeFileParagraph.find("whole file"), std::string_view::npos);
}

}  // namespace
