/*
 * Checks, without any server, how the optional members of a model request are chosen, described by
 * a schema, recognised in a refusal and then left out. Sets of members are bit masks made with
 * bitOf, and this one form links the steps: refusedMembers yields a mask, MemberRefusals collects
 * masks, and addRequestMembers takes the collected mask as the members to leave out. The tables
 * compare serialised text, so they also fix the order of the members.
 */
#include "ai/request_members.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Thinking = RequestMembers::Thinking;
using Format = RequestMembers::ResponseFormat;

struct MembersCase {
    RequestMembers members;
    // Bits of the members to leave out even though the settings ask for them.
    unsigned dropped;
    bool jsonMode;
    std::string body;  // the members as serialised, "messages" and "model" aside
};

TEST(RequestMembers, EachSettingGivesItsMembers) {
    // Taken from the function itself, so this test checks where the schema is placed and the next
    // one what it says.
    const std::string schema = reviewSchemaFormat().dump();
    const unsigned thinking = bitOf(OptionalMember::Thinking);
    const unsigned format = bitOf(OptionalMember::ResponseFormat);
    // A member appears only if the settings ask for it, its bit is not dropped and, for
    // "response_format", `jsonMode` is true. Default settings with `thinking` dropped therefore
    // leave only "response_format", and with both bits dropped the object stays empty.
    // "max_tokens" appears only when a number is given.
    const std::vector<MembersCase> cases = {
        {{},
         0,
         true,
         R"({"response_format":{"type":"json_object"},"thinking":{"type":"disabled"}})"},
        {{}, 0, false, R"({"thinking":{"type":"disabled"}})"},
        {{Thinking::Enabled, Format::JsonObject, {}},
         0,
         true,
         R"({"response_format":{"type":"json_object"},"thinking":{"type":"enabled"}})"},
        {{Thinking::Omit, Format::Omit, {}}, 0, true, "{}"},
        {{Thinking::Disabled, Format::JsonSchema, 4096},
         0,
         true,
         R"({"max_tokens":4096,"response_format":)" + schema +
             R"(,"thinking":{"type":"disabled"}})"},
        {{}, thinking, true, R"({"response_format":{"type":"json_object"}})"},
        {{}, thinking | format, true, "{}"},
    };
    for (const MembersCase& c : cases) {
        SCOPED_TRACE(c.body);
        json request = json::object();
        const unsigned added = addRequestMembers(request, c.members, c.dropped, c.jsonMode);
        EXPECT_EQ(request.dump(), c.body);
        // The returned mask must agree with what is really in the object, since a caller uses it
        // to tell which members were carried. Masking with one bit at a time leaves other bits out
        // of the comparison.
        EXPECT_EQ(added & thinking, request.contains("thinking") ? thinking : 0u);
        EXPECT_EQ(added & format, request.contains("response_format") ? format : 0u);
    }
}

// The hosted API's strict mode: every object lists all its properties as required and admits no
// others (https://platform.openai.com/docs/guides/structured-outputs, "Supported schemas").
TEST(RequestMembers, TheSchemaIsWrittenAsStrictModeRequires) {
    const json format = reviewSchemaFormat();
    EXPECT_EQ(format["type"], "json_schema");
    EXPECT_EQ(format["json_schema"]["name"], "code_review");
    EXPECT_EQ(format["json_schema"]["strict"], true);
    const json& review = format["json_schema"]["schema"];
    const json& issue = review["properties"]["issues"]["items"];
    // The rule holds for each object separately, so the nested issue is checked as well as the
    // review around it.
    for (const json* object : {&review, &issue}) {
        EXPECT_EQ((*object)["additionalProperties"], false);
        json names = json::array();
        for (const auto& [name, _] : (*object)["properties"].items()) {
            names.push_back(name);
        }
        json required = (*object)["required"];
        // `names` is already sorted, because the properties are iterated in key order, while
        // "required" is an array in the order it was written. Sorting a copy makes the comparison
        // independent of that order.
        std::sort(required.begin(), required.end());
        EXPECT_EQ(required, names);
    }
    // An issue may have no line, so null is allowed; strict mode does not let the property itself
    // be absent.
    EXPECT_EQ(issue["properties"]["line"]["type"], json({"integer", "null"}));
}

struct RefusalCase {
    std::string name;
    long status;
    std::string body;
    unsigned refused;
};

// A member counts as refused when the status is 400 and the error either names it in `param` or
// names it in a message worded as a refusal. The name must stand alone: "thinking_budget" does not
// refuse "thinking". "thinking budget too small" does name it, but complains of a value. A 422
// gives no bits even with the wording that counts under a 400, and a body that is not JSON gives
// none instead of throwing.
TEST(RequestMembers, RefusalsNameTheMembersTheyRefuse) {
    const unsigned thinking = bitOf(OptionalMember::Thinking);
    const unsigned format = bitOf(OptionalMember::ResponseFormat);
    const std::vector<RefusalCase> cases = {
        // The hosted API's error object: message, type, param, code
        // (https://platform.openai.com/docs/guides/error-codes).
        {"unrecognized argument", 400,
         R"({"error":{"message":"Unrecognized request argument supplied: thinking","type":"invalid_request_error","param":null,"code":null}})",
         thinking},
        {"param names it", 400,
         R"({"error":{"message":"Invalid parameter: 'response_format' of type 'json_object' is not supported with this model.","type":"invalid_request_error","param":"response_format","code":null}})",
         format},
        // vLLM's older body is the error object itself
        // (https://github.com/vllm-project/vllm/issues/1351).
        {"unwrapped error object", 400,
         R"({"object":"error","message":"response_format is not supported","type":"BadRequestError","param":null,"code":400})",
         format},
        {"both named", 400,
         R"({"error":{"message":"Unknown parameters: thinking, response_format"}})",
         thinking | format},
        {"named but not refused", 400,
         R"({"error":{"message":"thinking budget too small","param":null}})", 0},
        {"refused but a longer name", 400,
         R"({"error":{"message":"Unknown parameter: thinking_budget"}})", 0},
        {"another status", 422,
         R"({"error":{"message":"Unrecognized request argument supplied: thinking"}})", 0},
        {"not JSON", 400, "Bad Request", 0},
        {"another param", 400, R"({"error":{"message":"Unsupported value","param":"temperature"}})",
         0},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusedMembers(c.status, c.body), c.refused);
    }
}

// Eight threads drop the same bit at once. Each adds the number of members it was the first to
// drop, so the sum is 1 only if testing and setting the bit are a single step; otherwise two
// callers could both be told that they were first.
TEST(RequestMembers, EachMemberIsDroppedFirstByOneCallerOnly) {
    MemberRefusals refusals;
    std::vector<std::thread> threads;
    std::atomic<int> firsts{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            firsts += static_cast<int>(refusals.drop(bitOf(OptionalMember::Thinking)).size());
        });
    }
    // All threads are joined before the results are read, so the totals are final, and no thread
    // outlives the locals it refers to.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(firsts.load(), 1);
    EXPECT_EQ(refusals.dropped(), bitOf(OptionalMember::Thinking));
    // With a mixed mask only the new member comes back: Thinking was dropped above, so
    // ResponseFormat is the single entry.
    EXPECT_EQ(
        refusals.drop(bitOf(OptionalMember::Thinking) | bitOf(OptionalMember::ResponseFormat)),
        std::vector<OptionalMember>{OptionalMember::ResponseFormat});
    EXPECT_EQ(droppedMemberLine(OptionalMember::Thinking),
              "The model endpoint refused the request member \"thinking\"; it is left out for "
              "this run (OPENAI_THINKING=omit makes that permanent)");
}

}  // namespace
