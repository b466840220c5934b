// An endpoint that refuses every request alike, or keeps failing, is not sent the rest of the
// project: the requests in flight finish, one line says why, and the files not sent say so in the
// report, while reviews in the cache are still used.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

// The returned string is both the body the mock endpoint serves and part of the text expected in
// the report, so both sides must come from this one call: the tests compare it whole. The code
// sits in all three fields, "message", "type" and "code".
std::string errorBody(const std::string& code) {
    return json{{"error", {{"message", "refused: " + code}, {"type", code}, {"code", code}}}}
        .dump();
}

std::string notSentFor(int status) {
    return "API Error: not sent: the model endpoint answered HTTP " + std::to_string(status) +
           " to an earlier request";
}

// How many entries carry each error text.
std::map<std::string, std::size_t> errorCounts(const json& report) {
    std::map<std::string, std::size_t> counts;
    for (const json& entry : report) {
        // A result without an "error" member is a review and is counted under "(review)", so the
        // sum of all counts equals the number of report entries.
        ++counts[entry.at("result").value("error", std::string("(review)"))];
    }
    return counts;
}

// Writes f<first> up to f<first + count - 1>, so a later call can add files without touching
// earlier ones: (project, 3, 2) adds f2, f3 and f4.
void writeSources(const Workspace& project, int count, int first = 0) {
    for (int i = first; i < first + count; ++i) {
        // The index is part of the content too, so no two files are alike and none can be answered
        // from the review of another.
        project.write("f" + std::to_string(i) + ".cpp", "int f" + std::to_string(i) + "();\n");
    }
}

TEST(RefusalStop, RefusalsSharedByEveryRequestStopTheRunOthersDoNot) {
    struct Row {
        int status;
        std::string code;
        const char* hint;  // nullptr: the run goes on
    };
    // The two 429 rows differ only in their code, which shows that the status alone does not
    // decide: an exhausted quota stops the run, a rate limit does not.
    const std::vector<Row> rows = {
        {401, "invalid_api_key", "check OPENAI_API_KEY"},
        {402, "insufficient_balance", "the account's balance is used up"},
        {403, "forbidden", "check OPENAI_API_KEY"},
        {404, "model_not_found",
         "check OPENAI_API_URL (the base URL, ending in \"/\", to which \"chat/completions\" is "
         "appended) and OPENAI_MODEL"},
        {429, "insufficient_quota", "the account's quota is used up (insufficient_quota)"},
        {429, "rate_limit_exceeded", nullptr},
        {500, "server_error", nullptr},
    };
    for (const int jobs : {1, 4}) {
        for (const Row& row : rows) {
            SCOPED_TRACE("HTTP " + std::to_string(row.status) + " " + row.code + ", jobs " +
                         std::to_string(jobs));
            Workspace project;
            writeSources(project, 5);
            // The handler captures this string and the row by reference, so the string is declared
            // before the server and outlives it.
            const std::string body = errorBody(row.code);
            // A short delay keeps several requests in flight at once with four workers.
            loopback::Server model{[&](const loopback::Request&) {
                return loopback::Reply::json(row.status, body)
                    .withDelay(std::chrono::milliseconds(50));
            }};
            RunConfig config = project.config(model);
            config.env["REVIEW_JOBS"] = std::to_string(jobs);
            const ChildResult result = runReviewer(config);
            expectHygienic(result, config);
            EXPECT_EQ(result.exitStatus, 1);
            const std::size_t requests = model.requestCount();
            const json report = requireReport(project.folder());
            ASSERT_EQ(report.size(), 5u);
            // The gap with two spaces is where a transport error's text would stand; here the
            // transfer itself succeeded, so only the body follows the dash.
            const std::string refused = "API Error: API error:  - " + body;
            const std::vector<std::string> err = linesOf(result.err);
            ASSERT_FALSE(err.empty());
            // The last failure named is one that was sent.
            EXPECT_EQ(err.back(),
                      "No file was reviewed: 5 files ended in an API Error; the last: " + refused);
            // Without a hint the failures count as each file's own: all five files are sent and
            // the summary is the only line on standard error.
            if (row.hint == nullptr) {
                EXPECT_EQ(requests, 5u);
                EXPECT_EQ(errorCounts(report), (std::map<std::string, std::size_t>{{refused, 5}}));
                EXPECT_EQ(err.size(), 1u) << result.err;
                continue;
            }
            EXPECT_GE(requests, 1u);
            // With one worker this leaves exactly one request; with four, between one and four may
            // have started before the first refusal came back.
            EXPECT_LE(requests, static_cast<std::size_t>(jobs)) << "only those in flight finish";
            std::map<std::string, std::size_t> expected = {{refused, requests}};
            // With four requests the map is {refused: 4, not sent: 1}. The guard keeps out a key
            // with count 0, which errorCounts would never produce and which would make the maps
            // differ.
            if (requests < 5) {
                expected[notSentFor(row.status)] = 5 - requests;
            }
            EXPECT_EQ(errorCounts(report), expected);
            ASSERT_EQ(err.size(), 2u) << result.err;
            EXPECT_EQ(err[0], "The model endpoint answered HTTP " + std::to_string(row.status) +
                                  " to " + modelUrl(model) + "chat/completions: " + row.hint +
                                  "; no further file is sent");
        }
    }
}

// The first run fills the cache with two reviews; the second meets a refusing endpoint with three
// new files beside them. Cached files must neither be lost to the stop nor counted as requests.
TEST(RefusalStop, CachedReviewsStillComeFromTheCache) {
    Workspace project;
    writeSources(project, 2);
    {
        loopback::Server reviewer{reviewingHandler()};
        // Asserted, since every count below relies on both reviews being in the cache.
        ASSERT_EQ(runReviewer(project.config(reviewer)).exitStatus, 0);
    }
    writeSources(project, 3, 2);
    const std::string body = errorBody("invalid_api_key");
    loopback::Server model{
        [&](const loopback::Request&) { return loopback::Reply::json(401, body); }};
    const RunConfig config = project.config(model);
    const ChildResult result = runReviewer(config);
    expectHygienic(result, config);
    EXPECT_EQ(model.requestCount(), 1u);
    // All five files are accounted for: two from the cache, one refused, two held back.
    EXPECT_EQ(errorCounts(requireReport(project.folder())),
              (std::map<std::string, std::size_t>{
                  {"(review)", 2}, {"API Error: API error:  - " + body, 1}, {notSentFor(401), 2}}));
    EXPECT_EQ(result.exitStatus, 0) << "two files were reviewed";
    const std::vector<std::string> err = linesOf(result.err);
    ASSERT_EQ(err.size(), 2u) << result.err;
    EXPECT_TRUE(err[0].starts_with("The model endpoint answered HTTP 401 to ")) << err[0];
    // The "1 of 1" covers only files that were really sent; cached reviews stay out of it, and
    // held-back files are counted separately.
    EXPECT_EQ(err[1],
              "Model requests failed: 1 of 1 files given to the model ended in an API "
              "Error; 2 more were not sent");
}

// A 503 does not stop the run by itself, unlike a refusal; it takes 20 failures in a row. The five
// files answered with 500 in the first test stay below that number.
TEST(RefusalStop, AnEndpointThatKeepsFailingIsAskedTwentyTimes) {
    const std::string body = errorBody("overloaded");
    for (const int jobs : {1, 4}) {
        SCOPED_TRACE(jobs);
        Workspace project;
        // Thirty files leave some unsent even at the upper bound: with four workers at most 23
        // requests go out, so at least 7 files are held back.
        writeSources(project, 30);
        loopback::Server model{[&](const loopback::Request&) {
            return loopback::Reply::json(503, body).withDelay(std::chrono::milliseconds(10));
        }};
        RunConfig config = project.config(model);
        config.env["REVIEW_JOBS"] = std::to_string(jobs);
        const ChildResult result = runReviewer(config);
        expectHygienic(result, config);
        EXPECT_EQ(result.exitStatus, 1);
        const std::size_t requests = model.requestCount();
        EXPECT_GE(requests, 20u);
        // When the twentieth failure arrives, each of the other workers may still have one request
        // under way: 20 with one worker, up to 23 with four.
        EXPECT_LE(requests, 20u + static_cast<std::size_t>(jobs - 1)) << "20 plus those in flight";
        const std::string failed = "API Error: API error:  - " + body;
        EXPECT_EQ(
            errorCounts(requireReport(project.folder())),
            (std::map<std::string, std::size_t>{
                {failed, requests},
                {"API Error: not sent: the 20 model requests before it failed", 30 - requests}}));
        const std::vector<std::string> err = linesOf(result.err);
        ASSERT_EQ(err.size(), 2u) << result.err;
        // The summary line quotes the error without the leading "API Error: " that report entries
        // carry, so that prefix is cut off here.
        EXPECT_EQ(err[0], "20 model requests in a row failed; no further file is sent. The last: " +
                              failed.substr(std::string("API Error: ").size()));
    }
}

// Held back after the refusal is "not sent" with its reason in every output that counts the files,
// apart from the one file that was sent and failed; the report's entries keep their text.
TEST(RefusalStop, FilesHeldBackAreShownAsNotSentWithTheReason) {
    Workspace project;
    writeSources(project, 5);
    // Too large to be sent whatever the endpoint says, so this file is unsent for a reason of its
    // own and must not be mixed with those held back.
    project.write("big.cpp", std::string(60000, 'x'));
    const std::string body = errorBody("invalid_api_key");
    loopback::Server model{
        [&](const loopback::Request&) { return loopback::Reply::json(401, body); }};
    RunConfig config = project.config(model);
    const std::string markdownPath = (project.root().path() / "summary.md").string();
    const std::string htmlPath = (project.root().path() / "review.html").string();
    const std::string sarifPath = (project.root().path() / "review.sarif").string();
    config.env["REVIEW_MARKDOWN"] = markdownPath;
    config.env["REVIEW_HTML"] = htmlPath;
    config.env["REVIEW_SARIF"] = sarifPath;
    const ChildResult result = runReviewer(config);
    expectHygienic(result, config);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(model.requestCount(), 1u);
    // Six entries: one sent and refused, four held back, one over the size limit.
    EXPECT_EQ(errorCounts(requireReport(project.folder())),
              (std::map<std::string, std::size_t>{
                  {"API Error: API error:  - " + body, 1},
                  {notSentFor(401), 4},
                  {"File too large for analysis: " + project.pathOf("big.cpp"), 1}}));

    // Counts matches that do not overlap, as each search resumes behind the last match. The text
    // looked for must not be empty, or the position would never advance.
    const auto occurrences = [](const std::string& text, const std::string& what) {
        std::size_t count = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + what.size())) {
            ++count;
        }
        return count;
    };
    const std::string markdown = readWholeFile(markdownPath);
    for (const char* row :
         {"| Failed | 1 |\n", "| Not sent (too large, empty or unreadable) | 1 |\n",
          "| Not sent (held back: the model requests had stopped) | 4 |\n"}) {
        EXPECT_NE(markdown.find(row), std::string::npos) << row << markdown;
    }
    // The reason is part of the pattern, so the row of big.cpp, which has another reason, is not
    // counted among the four.
    EXPECT_EQ(occurrences(markdown, " | not sent | " + notSentFor(401) + " |\n"), 4u) << markdown;
    EXPECT_EQ(occurrences(markdown, " | failed | "), 1u) << markdown;

    const std::string html = readWholeFile(htmlPath);
    EXPECT_NE(html.find("<tr><th scope=\"row\">Failed</th><td>1</td></tr>"), std::string::npos);
    EXPECT_NE(html.find("<tr><th scope=\"row\">Not sent (held back: the model requests had "
                        "stopped)</th><td>4</td></tr>"),
              std::string::npos);
    EXPECT_EQ(occurrences(html, " bytes</td><td class=\"reason\">" + notSentFor(401)), 4u);
    // Here only the outcome label is matched, without a reason, so big.cpp joins the four
    // held-back files and makes five.
    EXPECT_EQ(occurrences(html,
                          "<span class=\"outcome not-sent\">not sent</span></td><td "
                          "class=\"n size\">"),
              5u);
    EXPECT_EQ(occurrences(html, "<span class=\"outcome failed\">"), 1u);

    const json sarif = json::parse(readWholeFile(sarifPath));
    std::map<std::string, std::size_t> notified;
    // Notifications are tallied by descriptor id, which keeps held-back files apart from the
    // oversized one although both went unsent.
    for (const json& note : sarif["runs"][0]["invocations"][0]["toolExecutionNotifications"]) {
        ++notified[note["descriptor"]["id"].get<std::string>()];
    }
    EXPECT_EQ(notified,
              (std::map<std::string, std::size_t>{
                  {"review/failed", 1}, {"review/held-back", 4}, {"review/not-sent", 1}}));
    // Checks the position as well as the id: the descriptor has to be the third one the driver
    // declares.
    EXPECT_EQ(sarif["runs"][0]["tool"]["driver"]["notifications"][2]["id"], "review/held-back");
}

}  // namespace
}  // namespace e2e
