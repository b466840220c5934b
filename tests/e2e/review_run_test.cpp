// Runs of the real reviewer over small projects: what a fresh run sends and writes, what a
// second run over the same cache (does not) send, and how the model's replies end up in the
// report and the cache.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;

// Makes comparisons independent of walk and request order. Duplicates collapse, {"b", "a", "a"}
// becoming {"a", "b"}, so where a repeat would matter the callers also compare the number of
// items.
std::set<std::string> sorted(const Strings& items) {
    return {items.begin(), items.end()};
}

struct SourceFile {
    std::string relative;
    std::string content;
    // The number expected under "language" in the report entry; in this test 0 goes with C and C++
    // files, 1 with C#, 2 with PHP and 3 with Lua.
    int language;
};

// Follows the same small project through two runs. The first has to send each reviewable file once
// and fill report and cache; the second has to rebuild the identical report from the cache alone.
TEST(ReviewRun, FreshRunReviewsEverySourceAndSecondRunAsksNothing) {
    Workspace project;
    // One byte short of the limit, so that both sides of it can be built from the same text: a
    // newline makes 50000 bytes, which is still sent, and "xx" makes 50001, which is not.
    const std::string exact(49999, 'x');
    const std::vector<SourceFile> reviewed = {
        {"src/main.cpp", "int main() { return 0; }\n", 0},
        {"include/util.h", "#pragma once\nint twice(int x);\n", 0},
        {"app/Tool.CS", "class Tool {}\n", 1},
        {"web/index.php", "<?php echo 'hi';\n", 2},
        {"scripts/init.lua", "print('hi')\n", 3},
        {"exact.cpp", exact + "\n", 0},  // 50000 bytes: still sent
    };
    for (const SourceFile& file : reviewed) {
        project.write(file.relative, file.content);
    }
    project.write("over.cpp", exact + "xx");  // 50001 bytes
    // An empty file is still scanned and gets an error entry in the report, but no request is made
    // for it.
    project.write("empty.c", "");
    // Neither output nor report entries for these.
    project.write("notes.txt", "not a source\n");
    // These three have a source extension, so it is only the directory they lie in that keeps them
    // out.
    project.write("build/generated.cpp", "int generated;\n");
    project.write(".git/hooks/hook.cpp", "int hook;\n");
    project.write("cmake-build-debug/moc.cpp", "int moc;\n");

    loopback::Server model(reviewingHandler());
    const RunConfig config = project.config(model);
    const ChildResult first = runReviewer(config);

    EXPECT_EQ(first.exitStatus, 0) << first.err;
    const std::string oversizeLine =
        "1 file not sent for its size (over REVIEW_MAX_BYTES=50000 bytes): " +
        project.pathOf("over.cpp") +
        " (50001 bytes); REVIEW_LARGE_FILES=split reviews them in parts\n";
    EXPECT_EQ(first.err, oversizeLine);
    const Strings firstScan = expectRunFrame(first.out, project.folder(), kCompletionLine);
    // Files that cannot be sent are still announced in the scan, so they belong to the expected
    // paths along with the reviewed ones.
    Strings expectedPaths = {project.pathOf("over.cpp"), project.pathOf("empty.c")};
    for (const SourceFile& file : reviewed) {
        expectedPaths.push_back(project.pathOf(file.relative));
    }
    EXPECT_EQ(sorted(analyzedPaths(firstScan)), sorted(expectedPaths));
    // Comparing the number of lines catches what the sets above hide: a file announced twice, or
    // an extra line of another kind.
    EXPECT_EQ(firstScan.size(), expectedPaths.size()) << "no cache lines in a fresh run";

    // One request per reviewable file, all on one connection, with the key and the model.
    const std::vector<loopback::Request> requests = model.requests();
    Strings sentCode;
    for (const loopback::Request& request : requests) {
        sentCode.push_back(codeOf(request));
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/v1/chat/completions");
        EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(kApiKey));
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("User-Agent"), "HttpClient/1.0");
        EXPECT_EQ(json::parse(request.body).at("model"), kModel);
    }
    Strings expectedCode;
    for (const SourceFile& file : reviewed) {
        expectedCode.push_back(file.content);
    }
    EXPECT_EQ(sorted(sentCode), sorted(expectedCode));
    // Together with the set comparison this proves one request per file, as a repeated request
    // would vanish in the set.
    EXPECT_EQ(requests.size(), reviewed.size());
    // Six requests over a single connection: it has to be kept open and reused from one file to
    // the next.
    EXPECT_EQ(model.connectionCount(), 1u);

    // The body for one file, byte for byte.
    const auto mainRequest = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
        return codeOf(r) == "int main() { return 0; }\n";
    });
    ASSERT_NE(mainRequest, requests.end());
    // The keys appear in alphabetical order because the JSON library sorts object members, hence
    // "content" before "role" and "messages" before "model". The prompts go through
    // json(...).dump() so that quotes and newlines are escaped as in the request.
    EXPECT_EQ(mainRequest->body,
              R"({"messages":[{"content":)" + json(cppSystemPrompt()).dump() +
                  R"(,"role":"system"},{"content":)" +
                  json(userMessageFor("int main() { return 0; }\n")).dump() +
                  R"(,"role":"user"}],"model":"e2e-model",)"
                  R"("response_format":{"type":"json_object"},"thinking":{"type":"disabled"}})");

    // The report: pretty-printed with an indentation of 4, raw UTF-8, one entry per file.
    const std::string reportText = readWholeFile(reportPath(project.folder()));
    const json report = json::parse(reportText);
    // Parsing and dumping again with the same indentation must give back the same bytes, so this
    // pins the layout of the file and not just its data.
    EXPECT_EQ(reportText, report.dump(4));
    EXPECT_NE(reportText.find("Keep it na\xC3\xAFve"), std::string::npos) << "not raw UTF-8";
    ASSERT_EQ(report.size(), expectedPaths.size());
    for (const SourceFile& file : reviewed) {
        json review = reviewOf(file.content);
        // The reviewer adds the digest of the file's content to what the model returned, so the
        // expected review needs it as well.
        review["md5"] = md5Of(file.content);
        const json entry = entryFor(report, project.pathOf(file.relative));
        EXPECT_EQ(entry, json({{"file", project.pathOf(file.relative)},
                               {"language", file.language},
                               {"result", review}}));
    }
    // An unsent file's result holds the error text and nothing else, not even a digest.
    EXPECT_EQ(entryFor(report, project.pathOf("over.cpp")).at("result"),
              json({{"error", "File too large for analysis: " + project.pathOf("over.cpp")}}));
    EXPECT_EQ(
        entryFor(report, project.pathOf("empty.c")).at("result"),
        json({{"error", "Could not read file or file is empty: " + project.pathOf("empty.c")}}));

    // The cache: one row per review, keyed by content digest and prompt digest, compact JSON.
    const auto rows = cacheRows(project.cachePath());
    EXPECT_EQ(rows.size(), reviewed.size());
    for (const SourceFile& file : reviewed) {
        const std::string digest = md5Of(file.content);
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& item) {
            // The key starts with the content digest, so the row can be found without knowing
            // which prompt was used for the file's language.
            return item.first.starts_with(digest + "_");
        });
        ASSERT_NE(row, rows.end()) << file.relative;
        // Two MD5 digests of 32 hex digits, the underscore between them and the four characters of
        // "_efs" make 69.
        EXPECT_EQ(row->first.size(), 69u);
        EXPECT_TRUE(row->first.ends_with("_efs")) << row->first;
        // The stored text is the report's result in compact form, digest included, which is what
        // lets a later run reproduce the entry exactly.
        EXPECT_EQ(row->second, entryFor(report, project.pathOf(file.relative)).at("result").dump());
    }
    // Spells out one key in full, which also fixes the second half as the digest of the system
    // prompt.
    EXPECT_EQ(
        rows.count(md5Of("int main() { return 0; }\n") + "_" + md5Of(cppSystemPrompt()) + "_efs"),
        1u);

    // Second run, same cache, another model name: nothing is sent, every review is a hit, and
    // the report is the same.
    loopback::Server silent(reviewingHandler());
    RunConfig again = project.config(silent);
    // The model's name is not part of the cache key, so changing it must not cause any file to be
    // reviewed again.
    again.model = "another-model";
    const ChildResult second = runReviewer(again);
    EXPECT_EQ(second.exitStatus, 0) << second.err;
    // The oversized file has no cache row and is judged afresh in each run, so its notice is
    // repeated.
    EXPECT_EQ(second.err, oversizeLine);
    EXPECT_EQ(silent.requestCount(), 0u);
    EXPECT_EQ(silent.connectionCount(), 0u);
    const Strings secondScan = expectRunFrame(second.out, project.folder(), kCompletionLine);
    EXPECT_EQ(sorted(analyzedPaths(secondScan)), sorted(expectedPaths));
    Strings reviewedPaths;
    for (const SourceFile& file : reviewed) {
        reviewedPaths.push_back(project.pathOf(file.relative));
    }
    EXPECT_EQ(sorted(cachedPaths(secondScan)), sorted(reviewedPaths));
    // Equal bytes mean that the order of the entries is the same too, although no result came from
    // the model this time.
    EXPECT_EQ(readWholeFile(reportPath(project.folder())), reportText);
    EXPECT_EQ(cacheRows(project.cachePath()), rows);
}

// The cache key joins content and prompt. Two equal C++ files therefore share one review, while
// equal Lua files under different prompts need one each: four files, three requests.
TEST(ReviewRun, SameContentCostsOneRequestPerPrompt) {
    Workspace project;
    const std::string cpp = "int shared() { return 1; }\n";
    const std::string lua = "local x = 1\n";
    project.write("a/same.cpp", cpp);
    project.write("b/same.cpp", cpp);
    project.write("addons/tool/init.lua", lua);  // Garry's Mod Lua
    project.write("plain/init.lua", lua);

    loopback::Server model(reviewingHandler());
    const ChildResult run = runReviewer(project.config(model));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const Strings scan = expectRunFrame(run.out, project.folder(), kCompletionLine);

    // The copy walked second is answered from the cache; the Lua file is sent once per prompt.
    const Strings order = analyzedPaths(scan);
    const auto firstCopy = std::find_if(order.begin(), order.end(),
                                        [](const std::string& p) { return p.ends_with(".cpp"); });
    ASSERT_NE(firstCopy, order.end());
    // The order in which the directories are walked is not fixed, so the copy that came second is
    // worked out from the run's own output.
    const std::string secondCopy = *firstCopy == project.pathOf("a/same.cpp")
                                       ? project.pathOf("b/same.cpp")
                                       : project.pathOf("a/same.cpp");
    // Exactly one cached path also shows that neither Lua file was answered with the other's
    // review.
    EXPECT_EQ(cachedPaths(scan), Strings{secondCopy});

    const std::vector<loopback::Request> requests = model.requests();
    ASSERT_EQ(requests.size(), 3u);
    Strings luaPrompts;
    for (const loopback::Request& request : requests) {
        if (codeOf(request) == lua) {
            luaPrompts.push_back(systemPromptOf(request));
        }
    }
    ASSERT_EQ(luaPrompts.size(), 2u);
    // The content is the same in both requests, so the difference can only come from the path: the
    // one under addons/ gets the Garry's Mod prompt.
    EXPECT_NE(luaPrompts[0], luaPrompts[1]);
    EXPECT_EQ(std::count_if(luaPrompts.begin(), luaPrompts.end(),
                            [](const std::string& p) {
                                return p.starts_with("You are a Senior Garry's Mod (GLua) Expert.");
                            }),
              1);

    const json report = requireReport(project.folder());
    // The whole results are equal, digest included, although one came from the model and the other
    // from the cache.
    EXPECT_EQ(entryFor(report, project.pathOf("a/same.cpp")).at("result"),
              entryFor(report, project.pathOf("b/same.cpp")).at("result"));
    EXPECT_EQ(entryFor(report, project.pathOf("addons/tool/init.lua")).at("language"), 4);
    EXPECT_EQ(entryFor(report, project.pathOf("plain/init.lua")).at("language"), 3);
    // One row for the shared C++ content and two for the Lua content, one under each prompt.
    EXPECT_EQ(cacheRows(project.cachePath()).size(), 3u);
}

// What the model endpoint answers, and what the file's report entry then holds. Each case has
// a file of its own, so that one run tries them all; a second run shows which were cached.
struct ReplyCase {
    // Becomes both the file's name and its content, and the handler picks the reply by that
    // content, so each case needs a name of its own.
    std::string name;
    loopback::Reply reply;
    // The expected result: a review (before "md5" is added) or the text of "error".
    std::optional<json> review;
    // Left empty when a review is expected; which of the two applies is decided by whether the
    // review is set.
    std::string error;
};

// Takes any JSON as "choices", which lets the cases build replies whose shape is wrong at a chosen
// depth.
std::string chatBody(const json& choices) {
    return json({{"choices", choices}}).dump();
}

std::vector<ReplyCase> replyCases() {
    const json review = {{"summary", "fine"}, {"issues", json::array()}};
    const std::string bigText(5 * 1024 * 1024, 'y');
    const json bigReview = {{"summary", bigText}, {"issues", json::array()}};
    // The first four cases end as reviews. Text around the object is dropped, and "null" becomes
    // an object that holds only the digest. The others keep the message of the step that failed:
    // with two objects the first fills columns 1 to 15, so parsing stops at column 17, where the
    // second begins; an array parses but cannot take the "md5" member. The last case sends 12
    // bytes of a promised 500, which the transfer reports as a partial file.
    return {
        {"prose", chatReply("Here is the review:\n" + review.dump() + "\nHope it helps."), review,
         ""},
        {"fenced", chatReply("```json\n" + review.dump(2) + "\n```"), review, ""},
        {"null", chatReply("null"), json::object(), ""},
        {"several-megabytes", chatReply(bigReview.dump()), bigReview, ""},
        {"two-objects", chatReply(R"({"summary":"a"} {"summary":"b"})"), std::nullopt,
         "API Error: [json.exception.parse_error.101] parse error at line 1, column 17: syntax "
         "error while parsing value - unexpected '{'; expected end of input"},
        {"array", chatReply("[1, 2]"), std::nullopt,
         "API Error: [json.exception.type_error.305] cannot use operator[] with a string "
         "argument with array"},
        {"no-choices", loopback::Reply::json(200, R"({"id":"x","object":"chat.completion"})"),
         std::nullopt,
         "API Error: [json.exception.type_error.302] type must be string, but is null"},
        {"empty-choices", loopback::Reply::json(200, chatBody(json::array())), std::nullopt,
         "API Error: [json.exception.type_error.302] type must be string, but is null"},
        {"content-not-text",
         loopback::Reply::json(200, chatBody(json::array({{{"message", {{"content", 7}}}}}))),
         std::nullopt,
         "API Error: [json.exception.type_error.302] type must be string, but is number"},
        {"error-in-200",
         loopback::Reply::json(200, R"({"error":{"message":"quota exceeded","code":429}})"),
         std::nullopt, "API Error: API Error: quota exceeded"},
        {"status-500", loopback::Reply::text(500, "upstream failed"), std::nullopt,
         "API Error: API error:  - upstream failed"},
        {"body-not-json", loopback::Reply::text(200, "<html>busy</html>"), std::nullopt,
         "API Error: [json.exception.parse_error.101] parse error at line 1, column 1: syntax "
         "error while parsing value - invalid literal; last read: '<'"},
        {"closed-mid-reply",
         loopback::Reply::verbatim("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                   "Content-Length: 500\r\n\r\n{\"choices\":["),
         std::nullopt, "API Error: API error: Transferred a partial file - {\"choices\":["},
    };
}

TEST(ReviewRun, ModelRepliesBecomeReviewsOrErrorEntries) {
    const std::vector<ReplyCase> cases = replyCases();
    Workspace project;
    for (const ReplyCase& c : cases) {
        project.write(c.name + ".cpp", "// " + c.name + "\n");
    }
    // Finds the case by the code in the request, so the order in which files arrive does not
    // matter. It refers to the list of cases, which has to outlive both servers that use it.
    auto handler = [&cases](const loopback::Request& request) {
        for (const ReplyCase& c : cases) {
            if (codeOf(request) == "// " + c.name + "\n") {
                return c.reply;
            }
        }
        // A request that matches no case gets an error of its own, which would then show up as an
        // unexpected text in the report.
        return loopback::Reply::text(400, "unknown file");
    };

    loopback::Server model(handler);
    const ChildResult first = runReviewer(project.config(model));
    // Nine of the thirteen cases fail, yet the run succeeds: it counts as failed only when no file
    // at all was reviewed.
    EXPECT_EQ(first.exitStatus, 0) << first.err;
    std::size_t failures = 0;
    for (const ReplyCase& c : cases) {
        // Tests whether a review is expected, not what it holds, so the empty object of the "null"
        // case is not taken for a failure.
        failures += c.review ? 0 : 1;
    }
    EXPECT_EQ(first.err, "Model requests failed: " + std::to_string(failures) + " of " +
                             std::to_string(cases.size()) +
                             " files given to the model ended in an API Error\n");
    // One request per file, even for the 500 and the broken transfer: a failed request is not
    // repeated within the run.
    EXPECT_EQ(model.requestCount(), cases.size());
    const json report = requireReport(project.folder());
    ASSERT_EQ(report.size(), cases.size());

    std::set<std::string> retried;
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = "// " + c.name + "\n";
        const json result = entryFor(report, project.pathOf(c.name + ".cpp")).at("result");
        if (c.review) {
            json expected = *c.review;
            expected["md5"] = md5Of(content);
            // Compared inside EXPECT_TRUE so that a mismatch in the case of several megabytes
            // prints 300 characters and not both documents.
            EXPECT_TRUE(result == expected) << result.dump().substr(0, 300);
        } else {
            EXPECT_EQ(result, json({{"error", c.error}}));
            retried.insert(content);
        }
    }

    // Only reviews were stored: the second run asks again for exactly the failed files.
    loopback::Server again(handler);
    const ChildResult second = runReviewer(project.config(again));
    EXPECT_EQ(second.exitStatus, 0) << second.err;
    std::set<std::string> asked;
    for (const loopback::Request& request : again.requests()) {
        asked.insert(codeOf(request));
    }
    EXPECT_EQ(asked, retried);
    // The set shows which files were asked about again, and the count shows that each was asked
    // about only once.
    EXPECT_EQ(again.requestCount(), retried.size());
    // Thirteen cases less nine failures leave four rows, and the second run's failures add none.
    EXPECT_EQ(cacheRows(project.cachePath()).size(), cases.size() - retried.size());
    EXPECT_EQ(cachedPaths(expectRunFrame(second.out, project.folder(), kCompletionLine)).size(),
              cases.size() - retried.size());
}

TEST(ReviewRun, UnreachableEndpointGivesAnErrorEntryPerFile) {
    Workspace project;
    project.write("a.cpp", "int a;\n");
    project.write("b.php", "<?php\n");
    // Set up by hand, because there is no server here from which project.config could take the
    // address.
    RunConfig config;
    config.folder = project.folder();
    config.cachePath = project.cachePath();
    const loopback::ClosedPort closed;
    config.apiUrl = closed.url("/v1/");
    const ChildResult run = runReviewer(config);

    // The report is still delivered, but a run that reviewed nothing is a failure.
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    // The transport error comes before the dash and the reply's body after it. No reply arrived,
    // so the message ends in a dash and a space, here and in the report.
    EXPECT_EQ(run.err,
              "No file was reviewed: 2 files ended in an API Error; the last: API Error: "
              "API error: Couldn't connect to server - \n");
    expectRunFrame(run.out, project.folder(), kCompletionLine);
    const json report = requireReport(project.folder());
    for (const char* file : {"a.cpp", "b.php"}) {
        EXPECT_EQ(entryFor(report, project.pathOf(file)).at("result"),
                  json({{"error", "API Error: API error: Couldn't connect to server - "}}));
    }
    // Errors are not stored, so the next run will try both files again.
    EXPECT_TRUE(cacheRows(project.cachePath()).empty());
}

// Fills the cache with three good reviews, spoils two of them in place and runs again. A damaged
// row must cost one new request and one line on standard error, without failing the run or
// touching the intact row.
TEST(ReviewRun, DamagedCacheRowsAreReviewedAfreshAndReplaced) {
    Workspace project;
    const std::string notJson = "int notJson;\n";
    const std::string array = "int array;\n";
    const std::string intact = "int intact;\n";
    project.write("not_json.cpp", notJson);
    project.write("array.cpp", array);
    project.write("intact.cpp", intact);
    // All three files are C++ and share one prompt, so their keys differ only in the content
    // digest.
    const std::string suffix = "_" + md5Of(cppSystemPrompt()) + "_efs";
    {
        loopback::Server model(reviewingHandler());
        const ChildResult fill = runReviewer(project.config(model));
        ASSERT_EQ(fill.exitStatus, 0) << fill.err;
        ASSERT_EQ(cacheRows(project.cachePath()).size(), 3u);
    }
    // Two kinds of damage: this text is cut off and does not parse, while the next row is valid
    // JSON but not an object.
    setCacheResult(project.cachePath(), md5Of(notJson) + suffix, "{\"summary\": trunc");
    setCacheResult(project.cachePath(), md5Of(array) + suffix, "[1,2,3]");

    // Differs from what the first server returned, so a row or an entry holding this summary must
    // come from the second run.
    const json fresh = {{"summary", "second opinion"}, {"issues", json::array()}};
    loopback::Server model([&fresh](const loopback::Request&) { return chatReply(fresh.dump()); });
    const ChildResult run = runReviewer(project.config(model));

    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const Strings scan = expectRunFrame(run.out, project.folder(), kCompletionLine);
    EXPECT_EQ(cachedPaths(scan), Strings{project.pathOf("intact.cpp")});
    // One line on standard error for each damaged row, naming its file.
    const Strings errLines = linesOf(run.err);
    ASSERT_EQ(errLines.size(), 2u) << run.err;
    for (const char* file : {"not_json.cpp", "array.cpp"}) {
        // Exactly one line may name each file, so a report repeated at a later stage of the run
        // would fail here.
        EXPECT_EQ(std::count_if(errLines.begin(), errLines.end(),
                                [&](const std::string& line) {
                                    return line.find(project.pathOf(file)) != std::string::npos;
                                }),
                  1)
            << file << " in:\n"
            << run.err;
    }
    std::set<std::string> asked;
    for (const loopback::Request& request : model.requests()) {
        asked.insert(codeOf(request));
    }
    EXPECT_EQ(asked, (std::set<std::string>{notJson, array}));
    EXPECT_EQ(model.requestCount(), 2u);

    const auto rows = cacheRows(project.cachePath());
    // Still three rows: the new reviews replace the damaged ones under the same keys and are not
    // added beside them.
    ASSERT_EQ(rows.size(), 3u);
    const json report = requireReport(project.folder());
    for (const auto& [file, content] :
         {std::pair{"not_json.cpp", notJson}, std::pair{"array.cpp", array}}) {
        json expected = fresh;
        expected["md5"] = md5Of(content);
        EXPECT_EQ(entryFor(report, project.pathOf(file)).at("result"), expected);
        EXPECT_EQ(rows.at(md5Of(content) + suffix), expected.dump());
    }
}

// A row holding JSON that is no review object (an array, a string, a number), or one nested
// deeper than a model's review may be, is as damaged as one that does not parse, whether the file
// is read or known unchanged by its stats, whole or in parts: one line naming the file for each
// such row, the file reviewed again, the row replaced.
TEST(ReviewRun, CacheRowsHoldingNoReviewObjectAreReviewedAfreshOnEveryPath) {
    struct Case {
        const char* what;
        // Passed on as REVIEW_STAT_INDEX: with "1" the run may know an unchanged file by its
        // recorded stats, with "0" every file is read.
        const char* statIndex;
        bool settled;  // the index's records old enough to prove a file unchanged
    };
    // The second and third cases use the same setting and differ only in the age of the records.
    // Fresh ones, made right after the files were written, prove nothing, so the files are still
    // read.
    const Case cases[] = {
        {"every file read", "0", false},
        {"index records too recent to trust", "1", false},
        {"unchanged files known by their stats", "1", true},
    };
    // The library's message ends with the type it found, so each damaged row adds the name of its
    // own.
    const std::string typeError =
        "[json.exception.type_error.305] cannot use operator[] with a string argument with ";
    struct Damaged {
        std::string file;
        std::string row;
        std::string why;
    };
    // The first three rows parse but are not objects. The last is an object with balanced
    // brackets, so nothing but its depth, far beyond 1000 levels, can be the reason for turning it
    // down.
    const std::vector<Damaged> damagedWhole = {
        {"array.cpp", "[1,2]", typeError + "array"},
        {"string.cpp", "\"str\"", typeError + "string"},
        {"number.cpp", "5", typeError + "number"},
        {"deep.cpp",
         R"({"summary":"s","issues":[)" + std::string(100000, '[') + std::string(100000, ']') +
             "]}",
         "the stored review nests deeper than 1000 levels"},
    };
    // Takes the name up to the dot, "array.cpp" giving "int array;", so each file has content and
    // a cache key of its own.
    const auto contentOf = [](const std::string& file) {
        return "int " + file.substr(0, file.find('.')) + ";\n";
    };
    std::string large;
    for (int line = 1; large.size() < 1500; ++line) {
        large += "int value" + std::to_string(line) + " = " + std::to_string(line) + ";\n";
    }
    const json fresh = {{"summary", "second opinion"}, {"issues", json::array()}};
    const std::string suffix = "_" + md5Of(cppSystemPrompt()) + "_efs";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace project;
        // Collects the keys of the files reviewed whole. Any other row in the cache must then
        // belong to a part of large.cpp, which is how the parts are found without knowing where
        // the text was divided.
        std::set<std::string> wholeKeys = {md5Of(contentOf("intact.cpp")) + suffix};
        for (const Damaged& damaged : damagedWhole) {
            project.write(damaged.file, contentOf(damaged.file));
            wholeKeys.insert(md5Of(contentOf(damaged.file)) + suffix);
        }
        project.write("intact.cpp", contentOf("intact.cpp"));
        project.write("large.cpp", large);
        // Declared outside the block because both runs need the same settings: another size limit
        // would divide the large file differently, and its parts would no longer match the stored
        // keys.
        RunConfig config;
        {
            loopback::Server model(reviewingHandler());
            config = project.config(model);
            config.env = {{"REVIEW_STAT_INDEX", c.statIndex},
                          {"REVIEW_LARGE_FILES", "split"},
                          {"REVIEW_MAX_BYTES", "600"}};
            const ChildResult fill = runReviewer(config);
            ASSERT_EQ(fill.exitStatus, 0) << fill.err;
        }
        if (c.settled) {
            // As if the run had recorded the files a minute after they last changed.
            executeSql(project.cachePath(),
                       "UPDATE stat_index SET recorded_ns = recorded_ns + 60000000000;");
        }
        std::set<std::string> expectedLines;
        std::size_t damagedParts = 0;
        for (const auto& [key, row] : cacheRows(project.cachePath())) {
            if (!wholeKeys.contains(key)) {
                // Goes through the four kinds of damage in turn, so a fifth part would get the
                // array row again.
                const Damaged& like = damagedWhole[damagedParts++ % damagedWhole.size()];
                setCacheResult(project.cachePath(), key, like.row);
                // Parts with the same kind of damage yield the same line, which the set keeps
                // once; the number of lines is therefore checked separately.
                expectedLines.insert("Ignoring damaged cache entry for " +
                                     project.pathOf("large.cpp") + ": " + like.why);
            }
        }
        // With fewer than four parts, some kind of damage would never be tried on a part.
        ASSERT_GE(damagedParts, damagedWhole.size());
        for (const Damaged& damaged : damagedWhole) {
            setCacheResult(project.cachePath(), md5Of(contentOf(damaged.file)) + suffix,
                           damaged.row);
            expectedLines.insert("Ignoring damaged cache entry for " +
                                 project.pathOf(damaged.file) + ": " + damaged.why);
        }

        loopback::Server model(
            [&fresh](const loopback::Request&) { return chatReply(fresh.dump()); });
        // The server of the first run is gone by now, so the kept settings must point to the new
        // one.
        config.apiUrl = modelUrl(model);
        const ChildResult run = runReviewer(config);

        EXPECT_EQ(run.exitStatus, 0) << run.err;
        const Strings scan = expectRunFrame(run.out, project.folder(), kCompletionLine);
        // The large file is not listed, since none of its parts could be taken from the cache.
        EXPECT_EQ(cachedPaths(scan), Strings{project.pathOf("intact.cpp")});
        // One line for each damaged row, each part of the large file its own.
        const Strings errLines = linesOf(run.err);
        EXPECT_EQ(errLines.size(), damagedWhole.size() + damagedParts) << run.err;
        for (const std::string& line : errLines) {
            EXPECT_TRUE(expectedLines.contains(line)) << line;
        }
        // Each damaged part is asked about in a request of its own, just like a damaged whole
        // file.
        EXPECT_EQ(model.requestCount(), damagedWhole.size() + damagedParts);
        // Every damaged row replaced by the fresh review of its content or part.
        for (const auto& [key, row] : cacheRows(project.cachePath())) {
            if (key != md5Of(contentOf("intact.cpp")) + suffix) {
                json expected = fresh;
                // The digest before the underscore is that of the text actually reviewed, so for a
                // row of the large file it is the part's digest and not the file's.
                expected["md5"] = key.substr(0, key.find('_'));
                EXPECT_EQ(row, expected.dump()) << key;
            }
        }
        const json report = requireReport(project.folder());
        for (const Damaged& damaged : damagedWhole) {
            json expected = fresh;
            expected["md5"] = md5Of(contentOf(damaged.file));
            EXPECT_EQ(entryFor(report, project.pathOf(damaged.file)).at("result"), expected);
        }
        // This entry is put together from several parts, so only the absence of an error is
        // checked; the parts' own reviews were compared in the cache above.
        EXPECT_FALSE(entryFor(report, project.pathOf("large.cpp")).at("result").contains("error"));
    }
}

}  // namespace
}  // namespace e2e
