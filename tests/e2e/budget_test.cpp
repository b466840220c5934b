// REVIEW_MAX_REQUESTS and REVIEW_MAX_TOKENS: a run stops sending in time, with one worker and
// with eight, tells what it left out, and the next run sends exactly that.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The tests use it to show that a notice is printed once and not once per file.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// A review, a moment late so that workers overlap, with the usage a provider reports: OpenAI's
// chat completion object carries "usage" {"prompt_tokens", "completion_tokens", "total_tokens"}
// (platform.openai.com/docs/api-reference/chat/object).
loopback::Server::Handler reviewCosting(int totalTokens) {
    // The total is captured by value, because the handler outlives this call.
    return [totalTokens](const loopback::Request& request) {
        loopback::Reply reply = reviewingHandler()(request);
        json body = json::parse(reply.body);
        // The parts have to add up to the total, so totalTokens must be at least 100: 1000 is
        // reported as 900 and 100.
        body["usage"] = {{"prompt_tokens", totalTokens - 100},
                         {"completion_tokens", 100},
                         {"total_tokens", totalTokens}};
        reply.body = body.dump();
        return reply.withDelay(std::chrono::milliseconds(20));
    };
}

// The project's files by content, for telling which a request carried.
std::map<std::string, std::string> writeFiles(const Workspace& project, int count) {
    std::map<std::string, std::string> byContent;
    for (int i = 0; i < count; ++i) {
        // Counting from 100 keeps the names equally long, so they sort in the order of their
        // numbers: f100.c, f101.c and so on.
        const std::string name = "f" + std::to_string(100 + i) + ".c";
        // The number makes each content unique, as a key of the map has to be; with equal contents
        // a request could not be traced to one file.
        const std::string content =
            "int f" + std::to_string(i) + "(void) { return " + std::to_string(i) + "; }\n";
        project.write(name, content);
        byContent[content] = project.pathOf(name);
    }
    return byContent;
}

// The files whose content the requests from `first` on carried.
std::set<std::string> sentFiles(const loopback::Server& model, std::size_t first,
                                const std::map<std::string, std::string>& byContent) {
    std::set<std::string> files;
    const std::vector<loopback::Request> requests = model.requests();
    // `first` is the number of requests seen before the run in question, which is also the index
    // of its first request.
    for (std::size_t i = first; i < requests.size(); ++i) {
        const auto found = byContent.find(codeOf(requests[i]));
        // ASSERT cannot be used in a function that returns a value, so the check is repeated as a
        // condition to keep the end iterator from being dereferenced.
        EXPECT_NE(found, byContent.end());
        if (found != byContent.end()) {
            EXPECT_TRUE(files.insert(found->second).second) << "sent twice: " << found->second;
        }
    }
    return files;
}

// The files of the report whose result is exactly `error`.
std::set<std::string> filesWithError(const json& report, const std::string& error) {
    std::set<std::string> files;
    for (const json& entry : report) {
        // A result without an error reads as "", so `error` must not be empty. The exact
        // comparison leaves out files that failed for another reason.
        if (entry.at("result").value("error", "") == error) {
            files.insert(entry.at("file").get<std::string>());
        }
    }
    return files;
}

// Twelve files over three runs: a budget of 5 leaves 7, a budget of 3 leaves 4, and a run without
// one sends those 4. The server therefore sees requests 0 to 4, 5 to 7 and 8 to 11.
TEST(Budget, RequestsStopAtTheLimitAndTheNextRunsSendWhatWasLeft) {
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("REVIEW_JOBS=") + jobs);
        Workspace project;
        loopback::Server model(reviewCosting(1000));
        const auto byContent = writeFiles(project, 12);
        const fs::path markdown = project.root().path() / "run.md";
        const fs::path html = project.root().path() / "run.html";
        RunConfig config = project.config(model);
        config.env = {{"REVIEW_JOBS", jobs},
                      {"REVIEW_MAX_REQUESTS", "5"},
                      {"REVIEW_MARKDOWN", markdown.string()},
                      {"REVIEW_HTML", html.string()}};

        const ChildResult first = runReviewer(config);
        expectHygienic(first, config);
        EXPECT_EQ(first.exitStatus, 0) << first.err;
        // Exact with eight workers too. A limit checked only once replies are in would let
        // overlapping workers send more.
        EXPECT_EQ(model.requestCount(), 5u);
        EXPECT_EQ(occurrences(first.err,
                              "The run's budget of 5 requests (REVIEW_MAX_REQUESTS) "
                              "is spent"),
                  1u)
            << first.err;
        EXPECT_EQ(first.err.find("Model requests failed"), std::string::npos) << first.err;
        const std::string notSent = "API Error: not sent: the run's budget of 5 requests is spent";
        const std::set<std::string> leftOut =
            filesWithError(requireReport(project.folder()), notSent);
        EXPECT_EQ(leftOut.size(), 7u);
        // Only reviewed files are cached. An entry for a file that was not sent would keep the
        // next run from sending it.
        EXPECT_EQ(cacheRows(project.cachePath()).size(), 5u);
        const std::string summary = readWholeFile(markdown);
        // The seven files left out count as not sent and not as failed, and the rows add up to all
        // twelve files.
        EXPECT_NE(
            summary.find("| Reviewed by the model | 5 |\n| From the cache | 0 |\n"
                         "| Failed | 0 |\n"
                         "| Not sent (too large, empty, unreadable or over the budget) | 7 |"),
            std::string::npos)
            << summary;
        EXPECT_NE(summary.find("Budget: 5 of 5 requests\n"), std::string::npos);
        EXPECT_NE(readWholeFile(html).find(" · budget: 5 of 5 requests</p>"), std::string::npos);

        // A second run with a smaller budget: the cached five come from the cache, three of the
        // files left out are sent, the rest is left out again.
        config.env["REVIEW_MAX_REQUESTS"] = "3";
        const ChildResult second = runReviewer(config);
        EXPECT_EQ(second.exitStatus, 0) << second.err;
        // Skips the five requests of the first run.
        const std::set<std::string> sentSecond = sentFiles(model, 5, byContent);
        EXPECT_EQ(sentSecond.size(), 3u);
        for (const std::string& file : sentSecond) {
            EXPECT_TRUE(leftOut.contains(file)) << file;
        }
        EXPECT_NE(
            readWholeFile(markdown).find("| Reviewed by the model | 3 |\n| From the cache | 5 |\n"
                                         "| Failed | 0 |\n"
                                         "| Not sent (too large, empty, unreadable or over the "
                                         "budget) | 4 |"),
            std::string::npos);

        // Without a budget, exactly the four still left.
        config.env.erase("REVIEW_MAX_REQUESTS");
        const ChildResult third = runReviewer(config);
        EXPECT_EQ(third.exitStatus, 0) << third.err;
        // The files left out by the first run less those the second one sent: 7 - 3 = 4.
        std::set<std::string> expected;
        for (const std::string& file : leftOut) {
            if (!sentSecond.contains(file)) {
                expected.insert(file);
            }
        }
        // Requests from index 8 on, after 5 + 3 in the earlier runs. Equal sets mean that no
        // cached file was sent again and none was forgotten.
        EXPECT_EQ(sentFiles(model, 8, byContent), expected);
        // The table's label for files not sent contained this word in the earlier runs, so it too
        // must be worded differently when no limit is set.
        EXPECT_EQ(readWholeFile(markdown).find("budget"), std::string::npos);
    }
}

// What a request costs is known only from its reply, so requests already under way can take the
// run over the limit. At 1000 tokens each, 10 requests spend the budget, and up to one more per
// worker is allowed: 10 to 11 with one worker, 10 to 18 with eight.
TEST(Budget, TokensStopTheRunWithinTheRequestsInFlight) {
    for (const int jobs : {1, 8}) {
        SCOPED_TRACE("REVIEW_JOBS=" + std::to_string(jobs));
        Workspace project;
        loopback::Server model(reviewCosting(1000));
        const auto byContent = writeFiles(project, 30);
        const fs::path markdown = project.root().path() / "run.md";
        RunConfig config = project.config(model);
        config.env = {{"REVIEW_JOBS", std::to_string(jobs)},
                      {"REVIEW_MAX_TOKENS", "10000"},
                      {"REVIEW_MARKDOWN", markdown.string()}};

        const ChildResult first = runReviewer(config);
        EXPECT_EQ(first.exitStatus, 0) << first.err;
        // The number depends on timing with several workers, so the later expectations are derived
        // from it. With 30 files at least 12 are left out in either case.
        const std::size_t sent = model.requestCount();
        EXPECT_GE(sent, 10u);
        EXPECT_LE(sent, 10u + static_cast<std::size_t>(jobs));
        EXPECT_EQ(occurrences(first.err, "(REVIEW_MAX_TOKENS) is spent"), 1u) << first.err;
        const std::set<std::string> leftOut =
            filesWithError(requireReport(project.folder()),
                           "API Error: not sent: the run's budget of 10000 tokens is spent");
        EXPECT_EQ(leftOut.size(), 30 - sent);
        // The summary gives what was really used, which may be more than the limit: 12 requests
        // read "12000 of 10000 tokens".
        EXPECT_NE(readWholeFile(markdown).find("Budget: " + std::to_string(sent * 1000) +
                                               " of 10000 tokens\n"),
                  std::string::npos);

        config.env.erase("REVIEW_MAX_TOKENS");
        const ChildResult second = runReviewer(config);
        EXPECT_EQ(second.exitStatus, 0) << second.err;
        EXPECT_EQ(sentFiles(model, sent, byContent), leftOut);
    }
}

TEST(Budget, ARunThatReviewedNothingEndsWithStatusOne) {
    Workspace project;
    // Every request fails, so the budget is spent on the first file's tries.
    loopback::Server model([](const loopback::Request&) {
        return loopback::Reply::json(500, R"({"error":{"message":"overloaded"}})");
    });
    writeFiles(project, 3);
    RunConfig config = project.config(model);
    // More retries are allowed than the budget holds, so it is the budget that ends the tries of
    // the first file.
    config.env = {{"REVIEW_MAX_REQUESTS", "2"}, {"OPENAI_RETRIES", "3"}};
    const ChildResult result = runReviewer(config);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(model.requestCount(), 2u) << "retries count against the budget";
    EXPECT_NE(result.err.find("No file was reviewed"), std::string::npos) << result.err;
    const json report = requireReport(project.folder());
    // Two of the three files were never sent. The first one was tried, so its entry carries a
    // different error and is not counted here.
    EXPECT_EQ(filesWithError(report, "API Error: not sent: the run's budget of 2 requests is spent")
                  .size(),
              2u);
    // A failed request leaves nothing in the cache, so a later run can try the file again.
    EXPECT_TRUE(cacheRows(project.cachePath()).empty());
}

}  // namespace
}  // namespace e2e
