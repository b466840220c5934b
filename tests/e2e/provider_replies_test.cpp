// The reviewer against the endpoints people use, each served on loopback the way its provider
// documents its replies and refusals: what each file's report entry holds, whether it was
// cached, and how many requests it took.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

// Runs the reviewer as a child process against an in-process HTTP server whose handler imitates
// one provider's replies, then compares exit status, stderr, report, cache rows and request count
// with fixed expectations. A table pairs settings and a handler with the expected outcome, and one
// test walks it, running the reviewer twice per row on the same cache so that the second run shows
// what was stored. The other tests cover what one row cannot show: many workers meeting a refusal
// together, the exact messages of a second turn, and settings rejected at startup. Handlers decide
// from the request alone and keep no state, so a row can be replayed on a new server.
const std::string kFile = "int main() { return 0; }\n";

// The same document is what the servers answer with and what the report is compared with, so both
// sides follow any change in reviewOf.
json theReview() {
    return reviewOf(kFile);
}

// The request's body, parsed; null when it is not JSON.
json bodyOf(const loopback::Request& request) {
    // The third argument turns exceptions off: malformed text gives nlohmann's discarded value
    // instead of throwing inside the server's handler. Callers that may meet such text have to
    // check the type before they index.
    return json::parse(request.body, nullptr, false);
}

bool carries(const loopback::Request& request, const char* member) {
    // Looks at top-level keys only, and at the presence of the key rather than its value: a member
    // sent as null still counts as carried. That is why leaving a member out has to mean removing
    // its key.
    const json body = bodyOf(request);
    return body.is_object() && body.contains(member);
}

// A chat completion as the hosted API documents it: id, object, created, model, choices with
// index, message (role, content, refusal, annotations), logprobs and finish_reason, and usage
// (https://platform.openai.com/docs/api-reference/chat/object).
loopback::Reply completion(const json& content, const std::string& finishReason = "stop",
                           const json& messageExtras = json::object()) {
    // The content is a json value, not a string, so that a case can pass nullptr for an answer
    // without text. Text from dump() becomes a JSON string, so a review is encoded twice on the
    // wire: once as the answer's text, once inside the envelope.
    json message = {{"role", "assistant"},
                    {"content", content},
                    {"refusal", nullptr},
                    {"annotations", json::array()}};
    // update() overwrites keys of the same name and adds the rest. An extra {"refusal", "..."}
    // thus replaces the null set above, while "reasoning_content" appears beside the standard
    // members.
    message.update(messageExtras);
    const json body = {
        {"id", "chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT"},
        {"object", "chat.completion"},
        {"created", 1741569952},
        {"model", "e2e-model"},
        {"choices", json::array({{{"index", 0},
                                  {"message", message},
                                  {"logprobs", nullptr},
                                  {"finish_reason", finishReason}}})},
        {"usage", {{"prompt_tokens", 19}, {"completion_tokens", 10}, {"total_tokens", 29}}},
    };
    return loopback::Reply::json(200, body.dump());
}

loopback::Reply reviewReply() {
    return completion(theReview().dump());
}

// The hosted API's refusal of a request member: HTTP 400 with an error object of message,
// type, param and code (https://platform.openai.com/docs/guides/error-codes; the wording of an
// unknown member as users meet it: https://github.com/formulahendry/wechat-acp/issues/16).
loopback::Reply refusal(const std::string& message, const json& param) {
    // Only the message and param vary. With a null param, as in the thinking cases, the message is
    // the only place that names the refused member, so the reviewer has to recognise it from the
    // wording; the response_format refusal names it in both.
    const json body = {{"error",
                        {{"message", message},
                         {"type", "invalid_request_error"},
                         {"param", param},
                         {"code", nullptr}}}};
    return loopback::Reply::json(400, body.dump());
}

const char* const kThinkingUnknown = "Unrecognized request argument supplied: thinking";
const char* const kFormatUnsupported =
    "Invalid parameter: 'response_format' of type 'json_object' is not supported with this "
    "model.";

// Answers a request that carries `member` with `refused`, any other with a review.
loopback::Server::Handler refusing(const char* member, loopback::Reply refused) {
    // The reply is captured by value because the handler outlives this call. The member is
    // captured as a bare pointer, so callers must pass a string that lives as long as the handler,
    // such as a literal.
    return [member, refused](const loopback::Request& request) {
        return carries(request, member) ? refused : reviewReply();
    };
}

// The wording is compared exactly with the reviewer's stderr. It carries no newline, since the
// table compares split lines; a test that compares the whole of stderr appends one.
std::string refusedLine(const std::string& member, const std::string& setting) {
    return "The model endpoint refused the request member \"" + member +
           "\"; it is left out for this run (" + setting + "=omit makes that permanent)";
}

// A row expects either a review or an error, and whether the optional holds a value decides more
// than the report entry: with a review the exit status is 0, one cache row exists and the second
// run sends nothing; without one the status is 1, the cache is empty and the requests are
// repeated. The error text is read only when there is no review.
struct ProviderCase {
    std::string name;
    std::map<std::string, std::string> settings;
    loopback::Server::Handler handler;
    std::optional<json> review;           // the expected review (before "md5"), or
    std::string error;                    // the expected error entry
    // Refused attempts and second turns count too: one refused member makes 2, the refusal and the
    // resend.
    std::size_t requests;                 // in the first run
    // Compared as a vector, so order matters: with two refusals the member refused first comes
    // first. The default lets rows without a refusal leave it out.
    std::vector<std::string> lines = {};  // the lines that say a member was left out
};

std::vector<ProviderCase> providerCases() {
    const json review = theReview();
    const std::string text = review.dump();
    const std::string pretty = review.dump(2);
    // The first half of a serialised object lacks its closing brace, so it can never parse as a
    // whole object, whatever reviewOf returns.
    const std::string cut = text.substr(0, text.size() / 2);
    // The column follows from the answer "text, space, text" in the two-objects case. Columns
    // count from 1, so a text of 100 characters fills 1 to 100, the space is 101 and the second
    // brace is 102, which is size + 2. The line stays 1 because dump() without an indent writes no
    // line breaks and escapes those inside strings.
    const std::string partError =
        "API Error: [json.exception.parse_error.101] parse error at line 1, column " +
        std::to_string(text.size() + 2) +
        ": syntax error while parsing value - unexpected '{'; expected end of input";
    const std::string cutError =
        "API Error: the answer was cut at the model's token limit (finish_reason length); "
        "OPENAI_MAX_TOKENS or a smaller REVIEW_MAX_BYTES leaves it room";
    // Has to stay longer than 120 characters, or the case expecting the first 120 followed by an
    // ellipsis no longer exercises the shortening. Plain ASCII keeps substr, which counts bytes,
    // from splitting a character.
    const std::string longProse =
        "The code looks correct to me. It returns zero from main, which signals success to the "
        "operating system, and there is nothing else to say about it.";
    // Ignores the request, so an unexpected resend would receive the same reply and show up only
    // in the request count. The reply is copied into the handler, which outlives this function.
    const auto always = [](loopback::Reply reply) {
        return [reply](const loopback::Request&) { return reply; };
    };
    const std::string thinking = refusedLine("thinking", "OPENAI_THINKING");
    const std::string format = refusedLine("response_format", "OPENAI_RESPONSE_FORMAT");

    // Rows are filled by position: name, extra settings, handler, review or nullopt, error,
    // requests, refusal lines. An empty second brace adds no settings, so the row tests the
    // reviewer's defaults.
    return {
        // --- The hosted API.
        // Structured outputs: response_format json_schema with strict true, answered with the
        // object as content (https://platform.openai.com/docs/guides/structured-outputs).
        {"hosted json_schema",
         {{"OPENAI_RESPONSE_FORMAT", "json_schema"}},
         [](const loopback::Request& request) {
             const json body = bodyOf(request);
             const bool strict = body["response_format"]["type"] == "json_schema" &&
                                 body["response_format"]["json_schema"]["strict"] == true;
             // The handler checks the request by withholding the review: if the format is not
             // strict, the 500 leaves an error entry where the row expects a review, and the case
             // fails.
             return strict ? reviewReply() : loopback::Reply::text(500, "not strict");
         },
         review,
         "",
         1},
        // A safety refusal: HTTP 200, "content" null and "refusal" the model's words (same
        // guide, "Refusals").
        {"hosted refusal",
         {{"OPENAI_RESPONSE_FORMAT", "json_schema"}},
         always(completion(nullptr, "stop",
                           {{"refusal", "I'm sorry, I cannot assist with that request."}})),
         std::nullopt,
         "API Error: the model refused: I'm sorry, I cannot assist with that request.",
         1},
        {"hosted refusal beside content",
         {},
         always(completion(text, "stop", {{"refusal", std::string(230, 'n')}})),
         std::nullopt,
         "API Error: the model refused: " + std::string(200, 'n') + "\u2026",
         1},
        {"hosted unknown member thinking",
         {},
         refusing("thinking", refusal(kThinkingUnknown, nullptr)),
         review,
         "",
         2,
         {thinking}},
        {"hosted response_format not supported",
         {},
         refusing("response_format", refusal(kFormatUnsupported, "response_format")),
         review,
         "",
         2,
         {format}},
        {"hosted refuses both, one after the other",
         {},
         [](const loopback::Request& request) {
             // A request carrying both members is refused for thinking alone. The sequence is
             // therefore both members, then response_format only, then neither, which makes the 3
             // requests and fixes the order of the two lines.
             if (carries(request, "thinking")) {
                 return refusal(kThinkingUnknown, nullptr);
             }
             if (carries(request, "response_format")) {
                 return refusal(kFormatUnsupported, "response_format");
             }
             return reviewReply();
         },
         review,
         "",
         3,
         {thinking, format}},
        // Any other 400 is a failure as before: no second request.
        {"hosted other 400",
         {},
         always(refusal("max_tokens is too large: 900000.", "max_tokens")),
         std::nullopt,
         "API Error: API error:  - "
         "{\"error\":{\"code\":null,\"message\":\"max_tokens is too large: "
         "900000.\",\"param\":\"max_tokens\",\"type\":\"invalid_request_error\"}}",
         1},
        // finish_reason "length": max_tokens was reached and the object is cut (chat object,
        // "finish_reason").
        {"hosted cut at the token limit",
         {},
         always(completion(cut, "length")),
         std::nullopt,
         cutError,
         1},
        {"hosted whole object at the token limit",
         {},
         always(completion(text, "length")),
         review,
         "",
         1},
        {"hosted max_tokens",
         {{"OPENAI_MAX_TOKENS", "2048"}},
         [](const loopback::Request& request) {
             // Compares with a JSON number, so the environment's text "2048" must have been
             // converted: sent as a string it would not be equal and would draw the 500.
             return bodyOf(request)["max_tokens"] == 2048 ? reviewReply()
                                                          : loopback::Reply::text(500, "no limit");
         },
         review,
         "",
         1},
        // A provider's content filter: finish_reason "content_filter" and no content
        // (https://learn.microsoft.com/azure/ai-services/openai/concepts/content-filter).
        {"filtered answer",
         {},
         always(completion(
             nullptr, "content_filter",
             {{"content_filter_results", {{"hate", {{"filtered", true}, {"severity", "high"}}}}}})),
         std::nullopt,
         "API Error: the provider's content filter withheld the answer",
         1},

        // --- A reasoning model: the chain of thought in "reasoning_content" beside "content"
        // (https://api-docs.deepseek.com/guides/reasoning_model).
        {"reasoning_content beside the answer",
         {},
         always(completion(text, "stop",
                           {{"reasoning_content", "First {draft}: {\"summary\":\"draft\"}"}})),
         review,
         "",
         1},
        {"reasoning_content only, cut",
         {},
         always(completion("", "length", {{"reasoning_content", "Let me think {about it"}})),
         std::nullopt,
         cutError,
         1},
        {"thinking enabled",
         {{"OPENAI_THINKING", "enabled"}},
         [](const loopback::Request& request) {
             // Compares the whole object, so an additional key beside "type" would fail the case
             // as surely as a wrong value.
             return bodyOf(request)["thinking"] == json{{"type", "enabled"}}
                        ? reviewReply()
                        : loopback::Reply::text(500, "not enabled");
         },
         review,
         "",
         1},

        // --- Local servers (llama.cpp's llama-server on port 8080, Ollama on 11434, vLLM):
        // the chat object of the hosted API, with whatever text the model wrote
        // (https://github.com/ggml-org/llama.cpp/tree/master/tools/server,
        // https://docs.ollama.com/openai).
        {"local fenced json",
         {},
         always(completion("```json\n" + pretty + "\n```")),
         review,
         "",
         1},
        {"local fenced json after prose with braces",
         {},
         always(completion("In `main() {}` nothing leaks. The review:\n```json\n" + pretty +
                           "\n```\nAsk if {anything} is unclear.")),
         review,
         "",
         1},
        {"local prose with braces",
         {},
         always(completion("The block {return 0;} is fine. " + text + " See {main}.")),
         review,
         "",
         1},
        {"local two objects",
         {},
         always(completion(text + " " + text)),
         std::nullopt,
         partError,
         1},
        {"local review and a note object",
         {},
         always(completion(text + "\nNote: {\"confidence\": \"high\"}")),
         review,
         "",
         1},
        // Reasoning models served locally write their thoughts in <think> tags before the
        // answer (https://docs.ollama.com/capabilities/thinking).
        {"local think block holding braces",
         {},
         always(completion("<think>\nThe user wants {summary, issues}. Is } a problem? {\n"
                           "</think>\n\n" +
                           text)),
         review,
         "",
         1},
        {"local think block opened by the template",
         {},
         always(completion("Checking {main}...\n</think>\n" + text)),
         review,
         "",
         1},
        {"local cut object",
         {},
         always(completion("<think>ok</think>" + cut, "length")),
         std::nullopt,
         cutError,
         1},
        {"local prose without an object",
         {},
         always(completion("Looks good!")),
         std::nullopt,
         "API Error: the answer holds no JSON object: Looks good!",
         1},
        {"local long prose",
         {},
         always(completion(longProse)),
         std::nullopt,
         "API Error: the answer holds no JSON object: " + longProse.substr(0, 120) + "\u2026",
         1},
        // vLLM's error body is the error object itself, "object" "error"
        // (https://github.com/vllm-project/vllm/issues/1351).
        {"local server refuses response_format",
         {},
         refusing("response_format",
                  loopback::Reply::json(
                      400, R"({"object":"error","message":"response_format json_object is not )"
                           R"(supported","type":"BadRequestError","param":null,"code":400})")),
         review,
         "",
         2,
         {format}},
        {"response_format omitted",
         {{"OPENAI_RESPONSE_FORMAT", "omit"}},
         refusing("response_format", refusal(kFormatUnsupported, "response_format")),
         review,
         "",
         1},

        // --- A gateway that passes the request on answers in its own words
        // (https://docs.litellm.ai/docs/exception_mapping).
        {"gateway refuses thinking",
         {},
         refusing("thinking",
                  loopback::Reply::json(
                      400, R"({"error":{"message":"litellm.BadRequestError: OpenAIException - )"
                           R"(Unrecognized request argument supplied: thinking","type":null,)"
                           R"("param":null,"code":"400"}})")),
         review,
         "",
         2,
         {thinking}},
        {"thinking omitted",
         {{"OPENAI_THINKING", "omit"}},
         refusing("thinking", refusal(kThinkingUnknown, nullptr)),
         review,
         "",
         1},

        // --- A second turn for an answer without a review.
        {"repair: prose, then the object",
         {{"OPENAI_REPAIR", "1"}},
         [](const loopback::Request& request) {
             // A first turn holds two messages and a second turn four, so the count tells the
             // turns apart without a counter in the handler.
             return bodyOf(request)["messages"].size() == 2 ? completion("Sure! It is fine.")
                                                            : reviewReply();
         },
         review,
         "",
         2},
        {"repair: prose twice",
         {{"OPENAI_REPAIR", "1"}},
         [](const loopback::Request& request) {
             // The two answers differ so that the expected error proves which one is reported:
             // after a failed second turn it is the later text, "Still fine.".
             return completion(bodyOf(request)["messages"].size() == 2 ? "Fine." : "Still fine.");
         },
         std::nullopt,
         "API Error: the answer holds no JSON object: Still fine.",
         2},
        // A second turn is a request like any other: a spent budget leaves the first answer's
        // error.
        {"repair: no budget left for it",
         {{"OPENAI_REPAIR", "1"}, {"REVIEW_MAX_REQUESTS", "1"}},
         always(completion("Fine.")),
         std::nullopt,
         "API Error: the answer holds no JSON object: Fine.",
         1},
        {"repair: a cut answer is not repaired",
         {{"OPENAI_REPAIR", "1"}},
         always(completion(cut, "length")),
         std::nullopt,
         cutError,
         1},
    };
}

// Keeps only the lines about refused members, in order. Rows that end in an error also leave other
// text on stderr, such as the line saying that no file was reviewed, which must not disturb the
// comparison.
std::vector<std::string> memberLines(const std::string& err) {
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(err)) {
        if (line.starts_with("The model endpoint refused the request member")) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(ProviderReplies, EachProvidersShapeGivesItsEntry) {
    const std::vector<ProviderCase> cases = providerCases();
    // A lower bound, so that rows lost in an edit do not let the loop pass with little tested.
    ASSERT_GE(cases.size(), 24u);
    for (const ProviderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own workspace: the source file is the same throughout, and a cached
        // review from an earlier row would upset both the request count and the row count.
        Workspace project;
        project.write("main.cpp", kFile);
        loopback::Server model(c.handler);
        RunConfig config = project.config(model);
        // Replaces the whole map rather than adding to it, so the row's settings are the only
        // entries in env.
        config.env = c.settings;

        const ChildResult first = runReviewer(config);
        // The workspace holds a single file, so one failed answer means nothing was reviewed and
        // the status is 1.
        EXPECT_EQ(first.exitStatus, c.review ? 0 : 1) << first.err;
        EXPECT_EQ(model.requestCount(), c.requests);
        EXPECT_EQ(memberLines(first.err), c.lines);
        const json result =
            entryFor(requireReport(project.folder()), project.pathOf("main.cpp")).at("result");
        if (c.review) {
            // The md5 comes from the reviewer, not from the model's answer, so it is added to a
            // copy here. Comparing the whole entry also proves that extras such as
            // "reasoning_content" or a trailing note object do not leak into the report.
            json expected = *c.review;
            expected["md5"] = md5Of(kFile);
            EXPECT_EQ(result, expected);
        } else {
            // Whole-object equality again: an error entry may hold no md5 and no part of a review
            // beside the message.
            EXPECT_EQ(result, json({{"error", c.error}}));
        }

        // Only reviews are cached: the second run sends nothing for them, and the same again
        // for the others.
        EXPECT_EQ(cacheRows(project.cachePath()).size(), c.review ? 1u : 0u);
        // A new server starts its count at zero, while the workspace and its cache stay. Since the
        // URL changes between the runs, a review must be found in the cache whatever endpoint
        // produced it.
        loopback::Server again(c.handler);
        config.apiUrl = modelUrl(again);
        const ChildResult second = runReviewer(config);
        EXPECT_EQ(second.exitStatus, first.exitStatus) << second.err;
        // For example, a review that took 3 requests now takes 0, while "prose twice" takes its 2
        // again because errors are not stored.
        EXPECT_EQ(again.requestCount(), c.review ? 0u : c.requests);
    }
}

// Eight workers meet the refusal at once: only the requests already in flight carry the member,
// each of those files is sent again, and one line says so for the whole run.
TEST(ProviderReplies, ARefusedMemberIsLeftOutOnceForEveryWorker) {
    Workspace project;
    // Thirty files are well over the eight workers, so many requests start after the first refusal
    // and would reveal a worker that still sends the member.
    for (int i = 0; i < 30; ++i) {
        project.write("src/file" + std::to_string(i) + ".cpp",
                      "int value" + std::to_string(i) + " = " + std::to_string(i) + ";\n");
    }
    // The 50 ms delay on refusals holds the first wave open long enough for several workers to be
    // in flight together. Accepted requests are answered with a review of the code they carry, as
    // the files differ.
    const auto handler = [](const loopback::Request& request) {
        if (carries(request, "thinking")) {
            return refusal(kThinkingUnknown, nullptr).withDelay(std::chrono::milliseconds(50));
        }
        return chatReply(reviewOf(codeOf(request)).dump()).withDelay(std::chrono::milliseconds(10));
    };
    loopback::Server model(handler);
    RunConfig config = project.config(model);
    config.env["REVIEW_JOBS"] = "8";
    const ChildResult first = runReviewer(config);
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    // Compares all of stderr, so a second worker announcing the same refusal would fail here.
    EXPECT_EQ(first.err, refusedLine("thinking", "OPENAI_THINKING") + "\n");

    // How many requests carry the member depends on timing, so it is counted from the server's
    // record and bounded: at least one to learn of the refusal, at most one per worker.
    std::size_t refused = 0;
    for (const loopback::Request& request : model.requests()) {
        refused += carries(request, "thinking") ? 1 : 0;
    }
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, 8u) << "only the requests in flight when the first refusal came";
    // Each refused request is sent again exactly once: with 8 refused the total is 38, with 1 it
    // is 31.
    EXPECT_EQ(model.requestCount(), 30u + refused);
    const json report = requireReport(project.folder());
    ASSERT_EQ(report.size(), 30u);
    for (const json& entry : report) {
        EXPECT_TRUE(entry.at("result").contains("md5")) << entry.dump();
    }

    loopback::Server again(handler);
    config.apiUrl = modelUrl(again);
    const ChildResult second = runReviewer(config);
    EXPECT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_EQ(again.requestCount(), 0u);
}

// The second turn continues the conversation: the first two messages as sent, the model's
// answer as it came, then the correction; a second answer without a review stores nothing.
TEST(ProviderReplies, ASecondTurnCarriesTheAnswerAndTheCorrection) {
    Workspace project;
    project.write("main.cpp", kFile);
    // The first answer has a think block with an unmatched brace, to show that the text is sent
    // back untouched rather than in the trimmed form used to look for the object.
    loopback::Server model([](const loopback::Request& request) {
        return completion(bodyOf(request)["messages"].size() == 2 ? "<think>{</think>Looks fine."
                                                                  : "Still fine.");
    });
    RunConfig config = project.config(model);
    config.env["OPENAI_REPAIR"] = "1";
    config.env["REVIEW_MARKDOWN"] = project.root().path().string() + "/summary.md";
    const ChildResult run = runReviewer(config);
    EXPECT_EQ(run.exitStatus, 1) << run.err;

    const std::vector<loopback::Request> requests = model.requests();
    // Stops the test here on a wrong count, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    const json firstMessages = bodyOf(requests[0])["messages"];
    const json second = bodyOf(requests[1]);
    ASSERT_EQ(second["messages"].size(), 4u);
    EXPECT_EQ(second["messages"][0], firstMessages[0]);
    EXPECT_EQ(second["messages"][1], firstMessages[1]);
    EXPECT_EQ(second["messages"][2],
              json({{"content", "<think>{</think>Looks fine."}, {"role", "assistant"}}));
    EXPECT_EQ(second["messages"][3],
              json({{"content",
                     "Your answer held no JSON object with \"summary\" and \"issues\". Reply "
                     "with that JSON object alone, exactly in the format asked for: no other "
                     "text, no markdown code fence."},
                    {"role", "user"}}));
    // Every other member of the request is as in the first turn.
    json rest = second;
    rest.erase("messages");
    json firstRest = bodyOf(requests[0]);
    firstRest.erase("messages");
    EXPECT_EQ(rest, firstRest);
    // The run below depends on this as well: it uses the same workspace, and a stored entry would
    // keep it from asking the server.
    EXPECT_TRUE(cacheRows(project.cachePath()).empty());

    // A repaired review is counted in the summaries.
    loopback::Server mended([](const loopback::Request& request) {
        return bodyOf(request)["messages"].size() == 2 ? completion("Fine.") : reviewReply();
    });
    config.apiUrl = modelUrl(mended);
    const ChildResult again = runReviewer(config);
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_EQ(cacheRows(project.cachePath()).size(), 1u);
    std::ifstream markdown(project.root().path() / "summary.md");
    // The extra parentheses around the first iterator are needed: without them the statement would
    // declare a function instead of reading the file.
    const std::string summary((std::istreambuf_iterator<char>(markdown)),
                              std::istreambuf_iterator<char>());
    // The newlines on both sides pin the whole line, so neither a larger number ending in 1 nor
    // text after it can match.
    EXPECT_NE(summary.find("\n1 review needed a second turn\n"), std::string::npos) << summary;
}

TEST(ProviderReplies, BadRequestSettingsEndTheRunBeforeAnything) {
    // The values sit at the edges of what is accepted: 0 and 1000001 lie just outside 1 to
    // 1000000, "2k" starts with a valid number but must not be read as 2, and an empty value
    // counts as set and wrong, not as unset.
    const struct {
        const char* name;
        const char* value;
        const char* expected;
    } cases[] = {
        {"OPENAI_THINKING", "off", "(expected disabled, enabled or omit)"},
        {"OPENAI_THINKING", "", "(expected disabled, enabled or omit)"},
        {"OPENAI_RESPONSE_FORMAT", "json", "(expected json_object, json_schema or omit)"},
        {"OPENAI_MAX_TOKENS", "0", "(expected an integer from 1 to 1000000)"},
        {"OPENAI_MAX_TOKENS", "1000001", "(expected an integer from 1 to 1000000)"},
        {"OPENAI_MAX_TOKENS", "2k", "(expected an integer from 1 to 1000000)"},
        {"OPENAI_REPAIR", "yes", "(expected an integer from 0 to 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        Workspace project;
        project.write("a.cpp", "int a;\n");
        // This server would answer with a review, so a bad value that slipped through would show
        // as a request and a different exit status.
        loopback::Server model(reviewingHandler());
        RunConfig config = project.config(model);
        config.env[c.name] = c.value;
        const ChildResult run = runReviewer(config);
        EXPECT_EQ(run.exitStatus, 1);
        // Together with the request count and the missing cache file below, the empty output shows
        // that settings are checked before the run prints, connects or creates anything.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  std::string("Invalid ") + c.name + ": '" + c.value + "' " + c.expected + "\n");
        EXPECT_EQ(model.requestCount(), 0u);
        EXPECT_FALSE(std::filesystem::exists(project.cachePath()));
    }
}

}  // namespace
}  // namespace e2e
