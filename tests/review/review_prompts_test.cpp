/*
 * Pins the review prompt texts to exact lengths, layout and wording, so that an edit to them shows
 * up as a failing number here. The format instruction is checked first on its own, as text and as
 * parsed JSON. The parameterized suite then takes each language code's prompt, cuts that
 * instruction off its end and checks the expert line left over. The last tests cover the message
 * array that carries a system prompt and the wrapped content. Sizes are in bytes, and changing the
 * instruction's length shifts every prompt length in the table.
 */
#include "review/review_prompts.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Whatever follows the last line feed is kept as a line, even when empty: 12 line feeds give 13
// lines, and "a\n" gives "a" and "".
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

std::size_t countOf(const std::string& text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

TEST(FormatInstruction, Is438CharactersOf13LinesIndentedWithSpaces) {
    const std::string instruction(prompts::kFormatInstruction);
    EXPECT_EQ(instruction.size(), 438u);
    EXPECT_EQ(countOf(instruction, '\n'), 12u);
    EXPECT_EQ(instruction.front(), '\n');
    EXPECT_EQ(instruction.back(), '}');
    EXPECT_EQ(countOf(instruction, '\t'), 0u);
    EXPECT_EQ(countOf(instruction, '\r'), 0u);

    const std::vector<std::string> lines = splitLines(instruction);
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "");
    // One entry for each of lines[1] to lines[12]; the empty lines[0] has none, hence the i - 1
    // below. The size assertion above keeps both indexes in range.
    const std::vector<std::size_t> indents = {8, 8, 10, 10, 12, 14, 14, 14, 14, 12, 10, 8};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t indent = lines[i].find_first_not_of(' ');
        EXPECT_EQ(indent, indents[i - 1]) << "line " << i + 1 << ": " << lines[i];
        EXPECT_NE(lines[i].back(), ' ') << "line " << i + 1;
    }
    EXPECT_TRUE(lines[1].starts_with("        You MUST reply in exactly the following JSON format"))
        << lines[1];
}

TEST(FormatInstruction, ItsTemplateIsTheReplyShapeAsJson) {
    const std::string instruction(prompts::kFormatInstruction);
    // Parsing starts at the first brace, so the prose before it must hold none, and it throws if
    // anything but whitespace follows the closing one.
    const json shape = json::parse(instruction.substr(instruction.find('{')));
    ASSERT_TRUE(shape.is_object());
    EXPECT_EQ(shape.size(), 2u);
    EXPECT_TRUE(shape.at("summary").is_string());
    ASSERT_TRUE(shape.at("issues").is_array());
    ASSERT_EQ(shape["issues"].size(), 1u);
    const json& issue = shape["issues"][0];
    EXPECT_EQ(issue.size(), 4u);
    EXPECT_EQ(issue.at("severity"), "critical|high|medium|low");
    // Matches a JSON number only; a quoted "12" would fail.
    EXPECT_EQ(issue.at("line"), 12);
    EXPECT_TRUE(issue.at("description").is_string());
    EXPECT_TRUE(issue.at("suggested_fix").is_string());
}

// promptLength is expertLength plus the instruction's 438: for Cpp 129 + 438 = 567.
struct PromptCase {
    int code;
    std::size_t expertLength;
    std::size_t promptLength;
    std::string expertMark;  // what sets this expert apart from the others
};

// Found by GoogleTest through argument-dependent lookup, so it has to stay in the namespace of
// PromptCase.
void PrintTo(const PromptCase& c, std::ostream* os) {
    *os << "language " << c.code;
}

class SystemPrompt : public testing::TestWithParam<PromptCase> {};

TEST_P(SystemPrompt, IsTheExpertLineFollowedByTheInstruction) {
    const PromptCase& c = GetParam();
    const std::string prompt = prompts::systemPromptFor(c.code);
    EXPECT_EQ(prompt.size(), c.promptLength);
    // Must stop the test on failure: with a prompt shorter than the instruction, the subtraction
    // below would wrap around.
    ASSERT_TRUE(prompt.ends_with(prompts::kFormatInstruction));
    const std::string expert = prompt.substr(0, prompt.size() - prompts::kFormatInstruction.size());
    EXPECT_EQ(expert.size(), c.expertLength);
    EXPECT_TRUE(expert.starts_with("You are a Senior " + c.expertMark)) << expert;
    EXPECT_TRUE(expert.ends_with(". ")) << expert;
    // The instruction alone has 12 line feeds, so the expert text adds none.
    EXPECT_EQ(countOf(prompt, '\n'), 12u);
    EXPECT_EQ(prompt.back(), '}');
    EXPECT_EQ(prompts::systemPromptFor(c.code), prompt) << "the prompt is part of a cache key";
}

INSTANTIATE_TEST_SUITE_P(Table, SystemPrompt,
                         testing::Values(PromptCase{Cpp, 129, 567, "C++ Expert. "},
                                         PromptCase{CSharp, 143, 581, "C#/.NET Expert. "},
                                         PromptCase{Php, 143, 581, "PHP Security Expert. "},
                                         PromptCase{Lua, 120, 558, "Lua Expert. "},
                                         PromptCase{GLua, 176, 614, "Garry's Mod (GLua) Expert. "},
                                         PromptCase{Unknown, 36, 474, "Software Engineer. "},
                                         // Every code outside 0..4 gets the generic expert.
                                         PromptCase{-1, 36, 474, "Software Engineer. "},
                                         PromptCase{6, 36, 474, "Software Engineer. "},
                                         PromptCase{1000, 36, 474, "Software Engineer. "}));

// Object keys are dumped in alphabetical order, which puts "content" before "role".
TEST(ReviewMessages, AreTheSystemPromptAndTheWrappedContentInThatOrder) {
    const json messages = prompts::reviewMessages("S", "x");
    EXPECT_EQ(messages.dump(), R"([{"content":"S","role":"system"},)"
                               R"({"content":"Analyze this code:\n```\nx\n```","role":"user"}])");
}

// The 27 are 23 for the heading and opening fence plus 4 for the line feed and closing fence.
// Content is not escaped or trimmed: a fence inside stays as it is, and a final line feed is
// followed by the wrapper's own.
TEST(ReviewMessages, UserMessageCarriesTheContentUnchangedIn27MoreCharacters) {
    const std::string prompt = prompts::systemPromptFor(Cpp);
    for (const std::string& content : {
             std::string("int main() {}"),
             std::string("/* a fence inside */\n```\ncode\n```\n"),
             std::string("\"quotes\" \\ back\\slash \t tab \xD0\x9A\xD0\xBE\xD0\xB4"),
             std::string("ends with a line feed\n"),
         }) {
        const json messages = prompts::reviewMessages(prompt, content);
        ASSERT_TRUE(messages.is_array());
        ASSERT_EQ(messages.size(), 2u);
        // Comparing the whole object also rules out extra keys.
        EXPECT_EQ(messages[0], json({{"role", "system"}, {"content", prompt}}));
        ASSERT_EQ(messages[1].size(), 2u);
        EXPECT_EQ(messages[1].at("role"), "user");
        const std::string user = messages[1].at("content").get<std::string>();
        EXPECT_EQ(user.size(), content.size() + 27);
        EXPECT_TRUE(user.starts_with("Analyze this code:\n```\n")) << user;
        EXPECT_TRUE(user.ends_with("\n```")) << user;
        EXPECT_EQ(user.substr(23, content.size()), content);
    }
}

}  // namespace
