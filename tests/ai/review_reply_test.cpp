/*
 * Checks how a model's answer becomes a review, in two layers. readReviewText works on the bare
 * text and says whether a value was parsed at once, extracted from its surroundings, absent or
 * failed. readReviewReply takes the whole chat response, weighs refusal, content filter and finish
 * reason, and reports a review, a failure or an answer without a review. The tables embed the dump
 * of kReview in their inputs and compare the result with kReview itself. The number passed to both
 * readers is the nesting limit, and 1000 keeps it out of play where it is not the subject.
 */
#include "ai/review_reply.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Outcome = TextReading::Outcome;

const json kReview = {{"summary", "ok"}, {"issues", json::array()}};

struct TextCase {
    std::string name;
    std::string text;
    Outcome outcome;
    json value;  // Parsed and Extracted
};

// What each way of answering comes to. The first candidate wins whenever it parses, whatever
// it is; the later steps only run where it does not, and take objects with a review only.
TEST(ReviewText, EachShapeOfAnswerGivesItsValueOrNone) {
    const std::string review = kReview.dump();
    // Plain prose around the object still expects Parsed; prose with braces of its own expects
    // Extracted, because the first candidate no longer parses. Two reviews in one text are a
    // failure rather than a choice between them, while text with no usable object gives NoObject.
    const std::vector<TextCase> cases = {
        {"bare object", review, Outcome::Parsed, kReview},
        {"prose around one object", "Here:\n" + review + "\nBye.", Outcome::Parsed, kReview},
        {"null stands", "null", Outcome::Parsed, nullptr},
        {"an array stands", "[1,2]", Outcome::Parsed, json::array({1, 2})},
        {"an object without a review stands", R"({"a":1})", Outcome::Parsed, {{"a", 1}}},
        {"think block holding braces", "<think>is {x} a map? {maybe}</think>\n" + review,
         Outcome::Extracted, kReview},
        {"reasoning block", "<reasoning>{</reasoning>" + review, Outcome::Extracted, kReview},
        {"objects inside a block left open", R"(<think>{"summary":"a"} or {"summary":"b"})",
         Outcome::NoObject, nullptr},
        {"closing tag only", "weighing {a} against {b}</think>" + review, Outcome::Extracted,
         kReview},
        {"fenced json after prose with braces",
         "Use {braces} well.\n```json\n" + review + "\n```\nSee {above}.", Outcome::Extracted,
         kReview},
        {"last of two fenced blocks",
         "```json\n{\"summary\":\"first\"}\n```\ntext {\n```\n" + review + "\n```",
         Outcome::Extracted, kReview},
        {"code in braces is no review", "```cpp\nint f() { return {1}; }\n```\n{oops",
         Outcome::NoObject, nullptr},
        {"one object among prose braces", "Map {a: 1}. " + review + " Then {b}.",
         Outcome::Extracted, kReview},
        {"braces inside strings respected",
         R"(Note {x}. {"summary":"a } b { c","issues":[]} {y})",
         Outcome::Extracted,
         {{"summary", "a } b { c"}, {"issues", json::array()}}},
        {"escaped quote inside a string",
         R"(x} {"summary":"say \"}\" now"} {y})",
         Outcome::Extracted,
         {{"summary", "say \"}\" now"}}},
        {"an unclosed prose brace before the object", "{ oops " + review, Outcome::Extracted,
         kReview},
        {"object without summary or issues is not taken", R"(see {"a":1} and {b})",
         Outcome::NoObject, nullptr},
        {"two reviews side by side", R"({"summary":"a"} {"summary":"b"})", Outcome::Failed,
         nullptr},
        {"two reviews among prose", R"(A {"issues":[]} B {"summary":"b"} C)", Outcome::Failed,
         nullptr},
        {"cut object", R"({"summary":"the code is fi)", Outcome::NoObject, nullptr},
        {"no braces at all", "I cannot review this.", Outcome::NoObject, nullptr},
        {"empty answer", "", Outcome::NoObject, nullptr},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TextReading reading = readReviewText(c.text, 1000);
        EXPECT_EQ(reading.outcome, c.outcome);
        // The other outcomes carry no value to compare, so their rows hold nullptr as a filler.
        if (c.outcome == Outcome::Parsed || c.outcome == Outcome::Extracted) {
            EXPECT_EQ(reading.value, c.value);
        }
        // Only the start is compared, since the rest of the library's message depends on the
        // position and the text of each input.
        if (c.outcome == Outcome::Failed) {
            // The error of the first candidate, as the library gives it.
            EXPECT_TRUE(reading.error.starts_with("[json.exception.parse_error.101]"))
                << reading.error;
        }
    }
}

TEST(ReviewText, NestingBeyondTheLimitFailsWithItsOwnError) {
    // The object counts as one level and the five arrays inside it as five more, so this text is
    // six levels deep: a limit of 6 accepts it and 5 refuses it.
    const std::string deep = "{\"summary\":" + std::string(5, '[') + std::string(5, ']') + "}";
    EXPECT_EQ(readReviewText(deep, 6).outcome, Outcome::Parsed);
    const TextReading refused = readReviewText(deep, 5);
    EXPECT_EQ(refused.outcome, Outcome::Failed);
    EXPECT_EQ(refused.error, "Reply nests deeper than 5 levels");
    // A deep object among prose is not an extracted review either.
    EXPECT_EQ(readReviewText("{x} " + deep, 5).outcome, Outcome::NoObject);
}

TEST(ReviewText, ReasoningBlocksAreTakenOut) {
    EXPECT_EQ(withoutReasoning("a<think>b</think>c<reasoning>d</reasoning>e"), "ace");
    // An opening tag that is never closed drops everything after it; a closing tag alone, as in
    // the next check, drops everything before it.
    EXPECT_EQ(withoutReasoning("a<think>b"), "a");
    EXPECT_EQ(withoutReasoning("b</think>c"), "c");
    EXPECT_EQ(withoutReasoning("no tags"), "no tags");
}

// Wraps a message in a response with a single choice. The message is taken by value, so adding the
// role leaves the caller's object alone. The brace levels matter: the outermost pair is the
// element list of json::array and the next one the object, which makes choices an array of one
// object.
json chat(json message, std::string finishReason = "stop") {
    message["role"] = "assistant";
    return {{"choices",
             json::array({{{"index", 0}, {"message", message}, {"finish_reason", finishReason}}})}};
}

// Rows that expect a review leave the error empty, because for them the review is compared with
// kReview instead.
struct ReplyCase {
    std::string name;
    json reply;
    ReplyReading::Outcome outcome;
    std::string error;  // Failed and NoReview
};

TEST(ReviewReply, ProviderReasonsComeFirstThenTheText) {
    using R = ReplyReading::Outcome;
    const std::string review = kReview.dump();
    const std::string longRefusal(250, 'r');
    // The sentence and its space are 18 characters, so the text has 218; the cut to 120 keeps the
    // sentence and 102 of the z's, then adds the ellipsis.
    const std::string longProse = "Looks fine to me. " + std::string(200, 'z');
    // A refusal or a content filter wins even when the same message holds a complete review, but
    // an empty refusal counts as none. The finish reason "length" decides only where no whole
    // object can be read. A missing choices array ends as the library's type error for null, the
    // same kind of error as content that is a number.
    const std::vector<ReplyCase> cases = {
        {"a review", chat({{"content", review}}), R::Review, ""},
        {"refusal with null content", chat({{"content", nullptr}, {"refusal", "I can't help."}}),
         R::Failed, "the model refused: I can't help."},
        {"refusal beside a review", chat({{"content", review}, {"refusal", "No."}}), R::Failed,
         "the model refused: No."},
        {"long refusal is cut", chat({{"content", nullptr}, {"refusal", longRefusal}}), R::Failed,
         "the model refused: " + std::string(200, 'r') + "\u2026"},
        {"empty refusal is none", chat({{"content", review}, {"refusal", ""}}), R::Review, ""},
        {"filtered", chat({{"content", nullptr}}, "content_filter"), R::Failed,
         "the provider's content filter withheld the answer"},
        {"filtered beside a review", chat({{"content", review}}, "content_filter"), R::Failed,
         "the provider's content filter withheld the answer"},
        {"cut object", chat({{"content", R"({"summary":"fi)"}}, "length"), R::Failed,
         std::string(reply_errors::kCutAtLimit)},
        {"cut with no content", chat({{"content", nullptr}}, "length"), R::Failed,
         std::string(reply_errors::kCutAtLimit)},
        {"whole object at the limit stands", chat({{"content", review}}, "length"), R::Review, ""},
        {"reasoning_content is not the answer",
         chat({{"content", "Done."}, {"reasoning_content", review}}), R::NoReview,
         "the answer holds no JSON object: Done."},
        {"long prose is cut to 120 characters", chat({{"content", longProse}}), R::NoReview,
         "the answer holds no JSON object: " + longProse.substr(0, 120) + "\u2026"},
        {"no choices", json{{"id", "x"}}, R::Failed,
         "[json.exception.type_error.302] type must be string, but is null"},
        {"content a number", chat({{"content", 7}}), R::Failed,
         "[json.exception.type_error.302] type must be string, but is number"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ReplyReading reading = readReviewReply(c.reply, 1000);
        EXPECT_EQ(reading.outcome, c.outcome);
        if (c.outcome == R::Review) {
            EXPECT_EQ(reading.review, kReview);
        } else {
            EXPECT_EQ(reading.error, c.error);
        }
    }
}

TEST(ReviewReply, AnAnswerWithoutAReviewCarriesWhatASecondTurnNeeds) {
    const ReplyReading reading = readReviewReply(chat({{"content", "All good!"}}), 1000);
    // Stops here on another outcome, since the answer and the correction are checked for an answer
    // without a review.
    ASSERT_EQ(reading.outcome, ReplyReading::Outcome::NoReview);
    EXPECT_EQ(reading.answer, "All good!");
    // Looks for one phrase, so the rest of the correction may be reworded without touching this
    // test.
    EXPECT_NE(reading.correction.find("JSON object"), std::string::npos);
    // The loose brace in the think block spoils a direct parse, so a review here shows that the
    // reply reader also goes through the extraction steps.
    EXPECT_FALSE(readReviewReply(chat({{"content", "<think>{</think>" + kReview.dump()}}), 1000)
                     .review.is_null());
}

TEST(ReviewReply, CutsCountCharactersNotBytes) {
    // Each of these letters takes two bytes in UTF-8, so two characters are four bytes; a cut at
    // two bytes would keep just the first letter.
    EXPECT_EQ(cutToCharacters("äöü", 2), "äö\u2026");
    // A text exactly as long as the limit is returned whole, without the ellipsis.
    EXPECT_EQ(cutToCharacters("äöü", 3), "äöü");
    EXPECT_EQ(cutToCharacters("", 0), "");
}

}  // namespace
