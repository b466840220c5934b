#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

// From a model's reply to the review it holds. Pure functions: nothing is sent, stored or
// printed here.

// The text from the first "{" to the last "}", or the whole text when either is missing. When
// the last "}" stands before the first "{", the unsigned length wraps (or is 0) and the cut ends
// at the end of the text; such a candidate never parses.
std::string_view jsonCandidate(std::string_view text);

// The text with every <think>…</think> and <reasoning>…</reasoning> block taken out. A block
// left open runs to the end; a closing tag with no opening one before it ends a block that
// began with the text (servers whose chat template writes the opening tag themselves).
std::string withoutReasoning(std::string_view text);

// What an answer's text holds, tried in this order: the candidate of jsonCandidate() when it
// parses as JSON (any value); otherwise the first of these that parses into an object with
// "summary" or "issues": the candidate of the text without reasoning blocks, the last fenced
// block marked json (or unmarked), and the one balanced top-level object of the text without
// reasoning blocks that holds one of them.
struct TextReading {
    enum class Outcome {
        Parsed,     // the first candidate parsed: `value`, whatever it is
        Extracted,  // found by a later step: `value`, an object with "summary" or "issues"
        Failed,     // `error` stands: two or more review objects side by side, or too deep
        NoObject,   // nothing that parses into a review
    };
    Outcome outcome = Outcome::NoObject;
    json value;
    std::string error;  // Failed: the error of parsing the first candidate
};
// `maxDepth`: deepest nesting of objects and arrays accepted; a deeper value fails to parse.
TextReading readReviewText(std::string_view text, int maxDepth);

// A whole chat reply read for its review: the provider's own reasons first (finish_reason
// "content_filter", a non-empty "refusal"), then choices[0].message.content read as
// readReviewText() says; "reasoning_content" is never read as the answer.
struct ReplyReading {
    enum class Outcome {
        Review,    // `review` holds the parsed value: a review, or whatever value the text was
        NoReview,  // the answer holds no review: `error`, and `answer` for a second turn
        Failed,    // `error`
    };
    Outcome outcome = Outcome::Failed;
    json review;
    bool extracted = false;  // Review: not the first candidate, a later step found it
    std::string error;       // without the "API Error: " prefix
    std::string answer;      // NoReview: the answer's text
    std::string correction;  // NoReview: the user message that asks for the object alone
};
// Takes the reply apart (it is consumed). A reply without the path to a string "content" fails
// with the JSON library's own message, as the modifying subscripts and conversion give it.
ReplyReading readReviewReply(json reply, int maxDepth);

// The fixed texts of the errors, without the "API Error: " prefix.
namespace reply_errors {
inline constexpr std::string_view kContentFilter =
    "the provider's content filter withheld the answer";
inline constexpr std::string_view kRefusedPrefix = "the model refused: ";
inline constexpr std::string_view kCutAtLimit =
    "the answer was cut at the model's token limit (finish_reason length); OPENAI_MAX_TOKENS or "
    "a smaller REVIEW_MAX_BYTES leaves it room";
inline constexpr std::string_view kNoObjectPrefix = "the answer holds no JSON object: ";
}  // namespace reply_errors

// The first `characters` characters of a UTF-8 text, then "…" when it was longer.
std::string cutToCharacters(std::string_view text, std::size_t characters);
