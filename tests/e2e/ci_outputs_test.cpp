// What CI and a terminal get besides the JSON report: the SARIF log, the Markdown summary, the
// severity gate's exit status, and the status line and summary on a terminal.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "app/version.h"
#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A chat reply with a review and the token counts a provider reports in "usage".
loopback::Reply reviewReply(const json& review) {
    // The usage member goes into the reply's JSON text, so the body is parsed, extended and dumped
    // again. The counts are the same for each reply, which makes totals easy to predict: two
    // reviews give 240 tokens, the ten of SlowProject 1,200.
    loopback::Reply reply = chatReply(review.dump());
    json body = json::parse(reply.body);
    body["usage"] = {{"prompt_tokens", 100}, {"completion_tokens", 20}, {"total_tokens", 120}};
    reply.body = body.dump();
    return reply;
}

// Turns %XX escapes back into bytes, so "na%C3%AFve" yields the two UTF-8 bytes C3 AF between "na"
// and "ve". An escape whose digits are not hexadecimal makes std::stoi throw, which fails the
// test.
std::string percentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the percent sign: for "%20" at the very end, i + 2 is the
        // last index and still passes. A percent sign closer to the end than that is copied as it
        // stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            decoded.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            // Skips the two digits; the loop's own increment then steps past the percent sign's
            // position.
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

// Runs the SARIF validator over the logs; skips that part when it is not installed.
void expectValidSarif(const Strings& logs) {
    ChildOptions options;
    options.args = logs;
    options.timeoutSeconds = 280;
    const ChildResult result = runChild(REVIEWER_SOURCE_DIR "/scripts/validate-sarif.sh", options);
    // Exit status 77 is the script's sign that the validator is absent. GTEST_SKIP returns from
    // this helper alone, so the calling test goes on after it; checks that must not depend on the
    // validator can stand on either side of the call.
    if (result.exitStatus == 77) {
        GTEST_SKIP() << "The SARIF validator is not installed (scripts/install-sarif-validator.sh "
                        "installs it); the logs were not validated:\n"
                     << result.err;
    }
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    // The exit status covers the whole batch, so the output is searched too: a log the validator
    // passed over would have no line with its own path.
    for (const std::string& log : logs) {
        EXPECT_NE(result.out.find(log + ": valid: 0 errors"), std::string::npos) << result.out;
    }
}

// Returns a reference into the caller's log, which must therefore outlive it; a temporary passed
// here would leave the reference dangling. A log without a run makes at() throw and fails the
// test.
const json& runOf(const json& log) {
    return log.at("runs").at(0);
}

// Works on results and on tool notifications alike, since both carry "locations" of the same form.
// An entry without a location throws rather than giving an empty string.
std::string artifactUri(const json& withLocations) {
    return withLocations.at("locations")
        .at(0)
        .at("physicalLocation")
        .at("artifactLocation")
        .at("uri");
}

// The Markdown must not let a model's text or a file name break the page: no backtick at all,
// no HTML but the summary's own tags (code spans included), and every row of a table with the
// header's cells.
void expectSafeMarkdown(const std::string& markdown) {
    EXPECT_EQ(markdown.find('`'), std::string::npos);
    // Tags are compared letter for letter, so even an allowed tag fails once it has an attribute
    // or a space inside, and a bare "<" in a sentence fails as well.
    const Strings allowedTags = {"<details>", "</details>", "<summary>", "</summary>",
                                 "<br>",      "<code>",     "</code>"};
    for (std::size_t at = markdown.find('<'); at != std::string::npos;
         at = markdown.find('<', at + 1)) {
        const bool allowed = std::ranges::any_of(allowedTags, [&](const std::string& tag) {
            return markdown.compare(at, tag.size(), tag) == 0;
        });
        EXPECT_TRUE(allowed) << "raw HTML: " << markdown.substr(at, 40);
    }
    // Zero means "not inside a table". The first line that starts with a pipe sets the count for
    // the rows after it, and a line that starts otherwise ends the table, so two tables may differ
    // in width.
    std::size_t headerPipes = 0;
    for (const std::string& line : linesOf(markdown)) {
        if (!line.starts_with("|")) {
            headerPipes = 0;
            continue;
        }
        // Counts every pipe character, also one behind a backslash. A header "| A | B |" has
        // three, so a cell text with a pipe of its own would make four and fail; the page has to
        // write such a pipe in another form.
        const auto pipes = static_cast<std::size_t>(std::ranges::count(line, '|'));
        if (headerPipes == 0) {
            headerPipes = pipes;
        }
        EXPECT_EQ(pipes, headerPipes) << line;
    }
}

// The lines of a Markdown section, from its heading up to the next heading.
Strings sectionOf(const std::string& markdown, const std::string& heading) {
    Strings section;
    bool inside = false;
    for (const std::string& line : linesOf(markdown)) {
        // A heading of whatever level closes the section, and the wanted one must match as a whole
        // line. Blank lines are dropped, so in a section that holds a table, index 0 is its
        // header, index 1 the rule and index 2 the first row.
        if (line.starts_with("#")) {
            inside = line == heading;
        } else if (inside && !line.empty()) {
            section.push_back(line);
        }
    }
    return section;
}

// A project whose reviews hold every severity, lines that are missing, 0 or not a number, a
// description that could break a table or a page, a file name with a space and a non-ASCII
// letter, and each kind of file without a review.
const std::string kOddFile = "src/na\xC3\xAFve file.cpp";
// The URI form of kOddFile: the two bytes of the non-ASCII letter and the space are escaped one by
// one, while the slash between folder and file stays.
const std::string kOddFileUri = "src/na%C3%AFve%20file.cpp";
const std::string kOddCode = "int naive() {\n    return 0;\n}\n";
// Exactly one line, to match a shift of 1 in expectedResults and oddReview.
const std::string kMovedLine = "// moved down by one line\n";
// Holds what expectSafeMarkdown looks for: a pipe, backticks, HTML tags and a line feed in the
// middle of the text.
const std::string kAwkward = "Use | of `ptr` after <b>free</b>\nthen <script>alert(1)</script>";

// One finding the SARIF log must hold. The description serves as its key: checkResults matches it
// against the start of the message, so no description may be the beginning of another.
struct ExpectedResult {
    std::string description;
    std::string ruleId;
    std::string level;
    int startLine;  // 0: no region
};

// What the run's results must be; `shift` is how far the odd file's code has moved down.
std::vector<ExpectedResult> expectedResults(int shift) {
    // The first six entries mirror the issues of oddReview, in order; the last comes from
    // plain.cpp and so does not move with the shift. A line of 0, a missing line and the text "4"
    // all expect no region. A severity matches whatever its letter case ("High"), while "severe"
    // and a missing one fall under review/unknown at level warning.
    return {
        {kAwkward, "review/critical", "error", 3 + shift},
        {"Checked at line zero", "review/high", "error", 0},
        {"No line given", "review/medium", "warning", 0},
        {"Minor style", "review/low", "note", 2 + shift},
        {"Rated severe", "review/unknown", "warning", 1 + shift},
        {"Rated not at all", "review/unknown", "warning", 0},
        {"Plain high", "review/high", "error", 1},
    };
}

json oddReview(int shift) {
    return {
        {"summary", "Mixed | `findings` <i>here</i>"},
        {"issues",
         {
             {{"severity", "critical"},
              {"line", 3 + shift},
              {"description", kAwkward},
              {"suggested_fix", "Free it once: `ptr = nullptr;` | then\nreturn"}},
             {{"severity", "High"},
              {"line", 0},
              {"description", "Checked at line zero"},
              {"suggested_fix", "Fix the line"}},
             {{"severity", "medium"},
              {"description", "No line given"},
              {"suggested_fix", "Look closer"}},
             {{"severity", "low"},
              {"line", 2 + shift},
              {"description", "Minor style"},
              {"suggested_fix", "Reformat"}},
             {{"severity", "severe"},
              {"line", 1 + shift},
              {"description", "Rated severe"},
              {"suggested_fix", "Decide"}},
             {{"line", "4"}, {"description", "Rated not at all"}, {"suggested_fix", "Rate it"}},
         }},
    };
}

// A workspace of five files and the model that answers for them: two get reviews, one gets a
// server error, and two are not sent, being empty or too large. Several runs on one object share
// the workspace, so a later run can use what an earlier one cached.
struct MixedProject {
    Workspace project;
    loopback::Server model;

    MixedProject()
        : model([](const loopback::Request& request) {
              // The handler tells the files apart by the code in the request, so each file's
              // content must stay distinct.
              const std::string code = codeOf(request);
              if (code == "int fails;\n") {
                  return loopback::Reply::text(500, "model down");
              }
              // Matching the end of the code accepts the odd file both as first written and with
              // kMovedLine put on top; the exact comparison below then picks a shift of 0 or 1,
              // which keeps the reported lines on the same statements.
              if (code.ends_with(kOddCode)) {
                  return reviewReply(oddReview(code == kOddCode ? 0 : 1));
              }
              return reviewReply({{"summary", "Plain"},
                                  {"issues",
                                   {{{"severity", "high"},
                                     {"line", 1},
                                     {"description", "Plain high"},
                                     {"suggested_fix", "Make it plainer"}}}}});
          }) {
        project.write(kOddFile, kOddCode);
        project.write("plain.cpp", "int plain;\n");
        project.write("fails.cpp", "int fails;\n");
        project.write("empty.c", "");
        // One byte over the limit of 50000 that the run names in its message.
        project.write("big.cpp", std::string(50001, 'x'));
        // The folder for the outputs has to exist before the run: SeverityGateStatusSaysWhy shows
        // that a log or summary in a missing folder ends in a write error.
        fs::create_directories(project.root().path() / "ci");
    }

    // A run from the workspace's root, writing ci/NAME.sarif and ci/NAME.md (relative paths).
    ChildResult run(const std::string& name) {
        RunConfig config = project.config(model);
        // The relative output paths below are resolved against this directory, while output()
        // gives the test the absolute path of the same file.
        config.workingDirectory = project.root().str();
        config.env["REVIEW_SARIF"] = "ci/" + name + ".sarif";
        config.env["REVIEW_MARKDOWN"] = "ci/" + name + ".md";
        return runReviewer(config);
    }
    fs::path output(const std::string& name) const { return project.root().path() / "ci" / name; }
};

// The results of a log by their description, each checked against its expected rule, level,
// region and location.
std::map<std::string, json> checkResults(const json& log,
                                         const std::vector<ExpectedResult>& expected) {
    // The checks here do not stop the test, so the returned map may lack entries after a failure;
    // callers ask contains() before they use at().
    const json& run = runOf(log);
    const json& rules = run.at("tool").at("driver").at("rules");
    std::map<std::string, json> byDescription;
    for (const json& result : run.at("results")) {
        const std::string text = result.at("message").at("text");
        // The message may continue with the suggested fix after the description, hence the
        // comparison of the start only.
        const auto match = std::ranges::find_if(
            expected, [&](const ExpectedResult& e) { return text.starts_with(e.description); });
        if (match == expected.end()) {
            ADD_FAILURE() << "unexpected result: " << text;
            continue;
        }
        SCOPED_TRACE(match->description);
        EXPECT_TRUE(byDescription.emplace(match->description, result).second) << "twice";
        EXPECT_EQ(result.at("ruleId"), match->ruleId);
        // A result names its rule twice, by id and by position in the driver's rule list; both
        // must lead to the same rule.
        EXPECT_EQ(rules.at(result.at("ruleIndex").get<std::size_t>()).at("id"), match->ruleId);
        EXPECT_EQ(result.at("level"), match->level);
        const json& physical = result.at("locations").at(0).at("physicalLocation");
        if (match->startLine > 0) {
            // Compares the whole region, so an extra member such as an end line would fail too.
            EXPECT_EQ(physical.at("region"), json({{"startLine", match->startLine}}));
        } else {
            EXPECT_FALSE(physical.contains("region")) << physical;
        }
        EXPECT_EQ(physical.at("artifactLocation").at("uriBaseId"), "SRCROOT");
        EXPECT_EQ(physical.at("artifactLocation").at("uri"),
                  match->description == "Plain high" ? "plain.cpp" : kOddFileUri);
        const json& fingerprints = result.at("partialFingerprints");
        EXPECT_EQ(fingerprints.size(), 1u);
        EXPECT_FALSE(fingerprints.begin()->get<std::string>().empty());
    }
    // The loop catches unexpected and repeated results; this count catches an expected one that
    // did not turn up.
    EXPECT_EQ(byDescription.size(), expected.size());
    return byDescription;
}

TEST(CiOutputs, SarifLogOfEveryKindOfFinding) {
    MixedProject mixed;
    const ChildResult first = mixed.run("first");
    EXPECT_EQ(first.exitStatus, 0) << first.err;
    // Three files reach the model: the odd one, plain.cpp and fails.cpp. One failure among them is
    // reported but leaves the exit status at 0, unlike a run in which no file was reviewed.
    EXPECT_EQ(first.err,
              "1 file not sent for its size (over REVIEW_MAX_BYTES=50000 bytes): " +
                  mixed.project.pathOf("big.cpp") +
                  " (50001 bytes); REVIEW_LARGE_FILES=split reviews them in parts\n"
                  "Model requests failed: 1 of 3 files given to the model ended in an API "
                  "Error\n");
    const json report = requireReport(mixed.project.folder());
    const json log = json::parse(readWholeFile(mixed.output("first.sarif")));

    EXPECT_EQ(log.at("version"), "2.1.0");
    ASSERT_EQ(log.at("runs").size(), 1u);
    const json& run = runOf(log);
    const json& driver = run.at("tool").at("driver");
    EXPECT_EQ(driver.at("name"), "reviewer");
    EXPECT_EQ(driver.at("version"), kReviewerVersion);
    Strings ruleIds;
    for (const json& rule : driver.at("rules")) {
        ruleIds.push_back(rule.at("id"));
        for (const char* text : {"shortDescription", "fullDescription", "help"}) {
            EXPECT_FALSE(rule.at(text).at("text").get<std::string>().empty()) << rule;
        }
    }
    // The order counts as well as the names, because each result's ruleIndex points into this
    // list.
    EXPECT_EQ(ruleIds, Strings({"review/critical", "review/high", "review/medium", "review/low",
                                "review/unknown"}));

    // The base is the folder's absolute file:// URI; a result's URI resolved against it is the
    // file itself.
    const std::string base = run.at("originalUriBaseIds").at("SRCROOT").at("uri");
    EXPECT_EQ(base, "file://" + mixed.project.folder() + "/");
    const std::map<std::string, json> results = checkResults(log, expectedResults(0));
    if (results.contains(kAwkward)) {
        const json& awkward = results.at(kAwkward);
        // The SARIF message keeps the model's text unescaped, with the suggested fix after a blank
        // line; only the Markdown summary has to defuse pipes, backticks and tags.
        EXPECT_EQ(awkward.at("message").at("text"),
                  kAwkward + "\n\nSuggested fix: Free it once: `ptr = nullptr;` | then\nreturn");
        EXPECT_EQ(percentDecoded(base.substr(std::string("file://").size()) + artifactUri(awkward)),
                  mixed.project.pathOf(kOddFile));
    }
    // A set drops repeats: seven findings with seven different fingerprints leave both sizes
    // equal. Six of the findings lie in one file, so the file alone cannot be the identity.
    std::set<std::string> fingerprints;
    for (const auto& [description, result] : results) {
        fingerprints.insert(result.at("partialFingerprints").begin()->get<std::string>());
    }
    EXPECT_EQ(fingerprints.size(), results.size()) << "two findings share a fingerprint";

    // Each file without a review is a notification, with the report's reason.
    const json& invocation = run.at("invocations").at(0);
    // A failed request for one file does not make the invocation unsuccessful as long as other
    // files were reviewed; the gate test has the opposite case.
    EXPECT_EQ(invocation.at("executionSuccessful"), true);
    std::map<std::string, json> notifications;
    for (const json& notification : invocation.at("toolExecutionNotifications")) {
        notifications[artifactUri(notification)] = notification;
    }
    ASSERT_EQ(notifications.size(), 3u) << invocation;
    // A request that failed is an error, whereas a file left out for its size or for being empty
    // is a warning.
    const std::map<std::string, std::pair<std::string, std::string>> notified = {
        {"fails.cpp", {"error", "review/failed"}},
        {"empty.c", {"warning", "review/not-sent"}},
        {"big.cpp", {"warning", "review/not-sent"}},
    };
    for (const auto& [file, kind] : notified) {
        SCOPED_TRACE(file);
        const json& notification = notifications[file];
        EXPECT_EQ(notification.at("level"), kind.first);
        EXPECT_EQ(notification.at("descriptor").at("id"), kind.second);
        EXPECT_EQ(notification.at("message").at("text"),
                  entryFor(report, mixed.project.pathOf(file)).at("result").at("error"));
    }

    // The finding moves down a line: a new review, the same identities; the rest from the cache.
    mixed.project.write(kOddFile, kMovedLine + kOddCode);
    const ChildResult second = mixed.run("second");
    EXPECT_EQ(second.exitStatus, 0) << second.err;
    const json moved = json::parse(readWholeFile(mixed.output("second.sarif")));
    const std::map<std::string, json> movedResults = checkResults(moved, expectedResults(1));
    for (const auto& [description, result] : results) {
        if (movedResults.contains(description)) {
            // The fingerprint must not depend on the line number, or findings would count as new
            // whenever code above them grows.
            EXPECT_EQ(movedResults.at(description).at("partialFingerprints"),
                      result.at("partialFingerprints"))
                << description;
        }
    }

    // Comes last because it may mark the test as skipped, and checks both logs in one start of the
    // validator.
    expectValidSarif({mixed.output("first.sarif").string(), mixed.output("second.sarif").string()});
}

TEST(CiOutputs, MarkdownSummaryCountsAndEscapesEverything) {
    MixedProject mixed;
    const ChildResult first = mixed.run("first");
    EXPECT_EQ(first.exitStatus, 0) << first.err;
    const std::string markdown = readWholeFile(mixed.output("first.md"));
    expectSafeMarkdown(markdown);

    // The file counts add up: 2 reviewed, 1 failed and 2 not sent make the 5 found. The severities
    // add up to the 7 findings of expectedResults; the two highs come from different files.
    for (const char* row :
         {"| Found | 5 |", "| Reviewed by the model | 2 |", "| From the cache | 0 |",
          "| Failed | 1 |", "| Not sent (too large, empty or unreadable) | 2 |", "| Critical | 1 |",
          "| High | 2 |", "| Medium | 1 |", "| Low | 1 |", "| Unknown (counted as medium) | 2 |"}) {
        EXPECT_NE(markdown.find(std::string(row) + "\n"), std::string::npos) << row;
    }
    // Two replies of the model carried usage; the failed request none.
    EXPECT_NE(markdown.find("Tokens: 240 (prompt 200, completion 40)\n"), std::string::npos);

    // The critical and high issues, each on one row: the model's line feeds do not end it.
    const Strings severe = sectionOf(markdown, "### Critical and high issues");
    // Stops the test on a wrong size, since the lines below index up to severe[4]. The three
    // issues are the critical one, the high one at line zero and the one in plain.cpp.
    ASSERT_EQ(severe.size(), 2u + 3u) << markdown;  // header, rule, three issues
    EXPECT_NE(severe[2].find("| critical | "), std::string::npos) << severe[2];
    EXPECT_NE(severe[2].find("na\xC3\xAFve file.cpp:3 | "), std::string::npos) << severe[2];
    EXPECT_NE(severe[2].find("alert(1)"), std::string::npos) << severe[2];
    // "return" is the last word of the suggested fix, behind a pipe and a line feed of its own;
    // finding it right before the cell's end shows that the whole fix stayed in this row.
    EXPECT_NE(severe[2].find("return |"), std::string::npos) << severe[2];
    // The critical issue must come first, but the two high ones may stand in either order.
    const std::string zeroLine =
        severe[3].find("line zero") != std::string::npos ? severe[3] : severe[4];
    // The cell ends right after the file name: a line of 0 must not appear as ":0".
    EXPECT_NE(zeroLine.find("na\xC3\xAFve file.cpp | Checked at line zero"), std::string::npos)
        << zeroLine;
    // One collapsed section per reviewed file.
    std::size_t sections = 0;
    for (const std::string& line : linesOf(markdown)) {
        sections += line == "<details>" ? 1 : 0;
    }
    // The two are the odd file and plain.cpp; files without a review get no section.
    EXPECT_EQ(sections, 2u);

    mixed.project.write(kOddFile, kMovedLine + kOddCode);
    const ChildResult second = mixed.run("second");
    EXPECT_EQ(second.exitStatus, 0) << second.err;
    const std::string again = readWholeFile(mixed.output("second.md"));
    expectSafeMarkdown(again);
    // The changed file is reviewed anew and plain.cpp comes from the cache. fails.cpp fails again,
    // so its error was not kept as a result. The tokens are those of the one new reply, 120; the
    // cached review adds none.
    for (const char* row : {"| Reviewed by the model | 1 |", "| From the cache | 1 |",
                            "| Failed | 1 |", "Tokens: 120 (prompt 100, completion 20)"}) {
        EXPECT_NE(again.find(std::string(row) + "\n"), std::string::npos) << row;
    }
}

// Relative paths of the folder and of both outputs, from the working directory, whether the
// report is written or uploaded.
TEST(CiOutputs, RelativePathsAreTakenFromTheWorkingDirectory) {
    for (const bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "file");
        Workspace project;
        project.write("src/a.cpp", "int a;\n");
        fs::create_directories(project.root().path() / "ci");
        loopback::Server model(reviewingHandler());
        loopback::Server uploads;
        uploads.enqueue(loopback::Reply::json(200, R"({"stored":true})"));
        RunConfig config = project.config(model);
        // Relative to the working directory set below, whereas project.folder() is the absolute
        // form the expectations use.
        config.folder = "project";
        config.workingDirectory = project.root().str();
        config.env["REVIEW_SARIF"] = "ci/review.sarif";
        config.env["REVIEW_MARKDOWN"] = "ci/summary.md";
        if (upload) {
            config.uploadUrl = uploads.url("/reports");
        }
        const ChildResult run = runReviewer(config);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(uploads.requestCount(), upload ? 1u : 0u);
        // An uploaded report replaces the local one, while the SARIF log and the summary are
        // written in both cases.
        EXPECT_EQ(fs::exists(project.root().path() / "project" / "analysis_report.json"), !upload);

        const fs::path sarif = project.root().path() / "ci" / "review.sarif";
        const json log = json::parse(readWholeFile(sarif));
        // The base must be absolute even though the folder was given as a relative path, or a
        // reader of the log could not resolve the URIs.
        EXPECT_EQ(runOf(log).at("originalUriBaseIds").at("SRCROOT").at("uri"),
                  "file://" + project.folder() + "/");
        EXPECT_EQ(artifactUri(runOf(log).at("results").at(0)), "src/a.cpp");
        const std::string markdown = readWholeFile(project.root().path() / "ci" / "summary.md");
        EXPECT_NE(markdown.find("| Reviewed by the model | 1 |"), std::string::npos) << markdown;
        expectValidSarif({sarif.string()});
    }
}

// One run of the gate test: the issues the model returns, the gate, what breaks, and the exact
// exit status and standard error that must follow.
struct GateCase {
    std::string name;
    std::vector<json> severities;  // of the one file's issues; null: no severity member
    // Set in the environment even when empty; an empty value means no gate.
    std::string failOn;
    std::string broken;  // "upload", "sarif", "markdown" or "model": what fails in the run
    // 0 for a run that passes, 2 for a gate that trips, 1 for a run or output that failed. A
    // failure outranks the gate: the refused upload has a high issue at gate high and still ends
    // with 1, without a gate line.
    int status;
    std::string err;  // "%S" and "%M" stand for the paths of the SARIF log and the summary
};

// Replaces the first occurrence of each mark and leaves a text without marks as it is. The paths
// are known only once the workspace exists, so the table of cases cannot hold them.
std::string expand(std::string text, const std::string& sarif, const std::string& markdown) {
    for (const auto& [mark, path] : {std::pair{"%S", sarif}, std::pair{"%M", markdown}}) {
        if (const std::size_t at = text.find(mark); at != std::string::npos) {
            text.replace(at, 2, path);
        }
    }
    return text;
}

TEST(CiOutputs, SeverityGateStatusSaysWhy) {
    // In the letter case example the gate medium counts "critical", the unknown "Severe" and the
    // missing severity, which makes 3; "low" stays below it. The message prints the gate in lower
    // case whatever was set.
    const std::vector<GateCase> cases = {
        {"a high issue",
         {"low", "high"},
         "high",
         "",
         2,
         "Severity gate: 1 issue of severity high or worse (REVIEW_FAIL_ON=high)\n"},
        {"letter case; unknown and missing count as medium",
         {"critical", "Severe", nullptr, "low"},
         "MEDIUM",
         "",
         2,
         "Severity gate: 3 issues of severity medium or worse (REVIEW_FAIL_ON=medium)\n"},
        {"only low issues", {"low", "LOW"}, "high", "", 0, ""},
        {"no gate", {"critical"}, "", "", 0, ""},
        {"upload refused",
         {"high"},
         "high",
         "upload",
         1,
         "Failed to send to server!\nUpload answered HTTP 500: refused\n"},
        {"SARIF log cannot be written",
         {"critical"},
         "low",
         "sarif",
         1,
         "Failed to write SARIF log '%S': No such file or directory\n"},
        {"summary cannot be written",
         {"critical"},
         "low",
         "markdown",
         1,
         "Failed to write Markdown summary '%M': No such file or directory\n"},
        {"nothing reviewed",
         {},
         "low",
         "model",
         1,
         "No file was reviewed: 1 file ended in an API Error; the last: API Error: API error:  - "
         "down\n"},
    };
    Strings validLogs;
    std::vector<std::unique_ptr<Workspace>> kept;  // the logs are validated at the end
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference points to the object on the heap, so it stays valid when the vector grows
        // in later rounds.
        Workspace& project = *kept.emplace_back(std::make_unique<Workspace>());
        project.write("a.cpp", "int a;\n");
        json issues = json::array();
        for (const json& severity : c.severities) {
            json issue = {{"line", 1}, {"description", "Issue"}, {"suggested_fix", "Fix"}};
            // Null leaves the member out altogether, which is a different input from an unknown
            // word such as "Severe".
            if (!severity.is_null()) {
                issue["severity"] = severity;
            }
            issues.push_back(issue);
        }
        // The handler captures the case and the issues by reference. The server is declared after
        // the issues and is therefore destroyed before them, so a request cannot meet a dead
        // object.
        loopback::Server model([&](const loopback::Request&) {
            if (c.broken == "model") {
                return loopback::Reply::text(500, "down");
            }
            return reviewReply({{"summary", "s"}, {"issues", issues}});
        });
        loopback::Server uploads;
        uploads.enqueue(loopback::Reply::text(500, "refused"));
        RunConfig config = project.config(model);
        // This folder is deliberately not created, so opening a file in it fails with "No such
        // file or directory".
        const fs::path missing = project.root().path() / "missing";
        const std::string sarif =
            ((c.broken == "sarif" ? missing : project.root().path()) / "log.sarif").string();
        const std::string markdown =
            ((c.broken == "markdown" ? missing : project.root().path()) / "summary.md").string();
        config.env["REVIEW_SARIF"] = sarif;
        config.env["REVIEW_MARKDOWN"] = markdown;
        config.env["REVIEW_FAIL_ON"] = c.failOn;
        if (c.broken == "upload") {
            config.uploadUrl = uploads.url("/reports");
        }
        const ChildResult run = runReviewer(config);
        EXPECT_EQ(run.exitStatus, c.status);
        EXPECT_EQ(run.err, expand(c.err, sarif, markdown));
        // After a refused upload the run must not print its completion line, which the empty
        // string stands for here.
        expectRunFrame(run.out, project.folder(),
                       c.broken == "upload" ? "" : std::string(kCompletionLine));
        // Whatever failed, the other outputs are all delivered.
        EXPECT_EQ(fs::exists(reportPath(project.folder())), c.broken != "upload");
        EXPECT_EQ(fs::exists(sarif), c.broken != "sarif");
        EXPECT_EQ(fs::exists(markdown), c.broken != "markdown");
        if (fs::exists(sarif)) {
            const json log = json::parse(readWholeFile(sarif));
            // False only where the model failed for the one file; a gate that trips or an output
            // that cannot be written leaves it true.
            EXPECT_EQ(runOf(log).at("invocations").at(0).at("executionSuccessful"),
                      c.broken != "model");
            validLogs.push_back(sarif);
        }
    }
    expectValidSarif(validLogs);
}

TEST(CiOutputs, UnknownGateEndsTheRunBeforeAnything) {
    // "none" is refused like a misspelt severity: the way to have no gate is an empty value, not a
    // word.
    for (const std::string value : {"severe", "none"}) {
        SCOPED_TRACE(value);
        Workspace project;
        project.write("a.cpp", "int a;\n");
        loopback::Server model(reviewingHandler());
        RunConfig config = project.config(model);
        config.env["REVIEW_FAIL_ON"] = value;
        config.env["REVIEW_SARIF"] = (project.root().path() / "log.sarif").string();
        const ChildResult run = runReviewer(config);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "Invalid REVIEW_FAIL_ON: '" + value +
                               "' (expected critical, high, medium or low)\n");
        // The setting is checked before any work, so there is no request, cache file, report or
        // log to be found afterwards.
        EXPECT_EQ(model.requestCount(), 0u);
        EXPECT_FALSE(fs::exists(project.cachePath()));
        EXPECT_FALSE(fs::exists(reportPath(project.folder())));
        EXPECT_FALSE(fs::exists(project.root().path() / "log.sarif"));
    }
}

// Ten files, each answered after 150 ms: long enough for the status line to be drawn and
// rewritten several times.
struct SlowProject {
    Workspace project;
    loopback::Server model;

    SlowProject()
        : model([](const loopback::Request& request) {
              // Each reply carries reviewReply's 120 tokens, so a full run over the ten files adds
              // up to the 1,200 in kSummary.
              return reviewReply(reviewOf(codeOf(request)))
                  .withDelay(std::chrono::milliseconds(150));
          }) {
        for (int i = 0; i < 10; ++i) {
            project.write("f" + std::to_string(i) + ".cpp", "int f" + std::to_string(i) + ";\n");
        }
    }
};

// 127 characters long, so it has to be wrapped even on the widest terminal tested, 120 columns.
const std::string kSummary =
    "10 reviewed by the model, 0 from the cache, 0 failed, 0 not sent; 10 issues: 0 critical, 0 "
    "high, 0 medium, 10 low; 1,200 tokens";

// Removes colour sequences, which end in "m", so that widths are measured on visible text. The
// erase sequence "\x1B[K" is left in place.
std::string withoutColour(const std::string& text) {
    return std::regex_replace(text, std::regex("\x1B\\[[0-9;]*m"), "");
}

TEST(CiOutputs, StatusLineOnTerminalIsRewrittenFitsItsWidthAndEndsInTheSummary) {
    struct Case {
        std::string name;
        std::string term;
        bool noColor;
        unsigned short columns;
    };
    for (const Case& c :
         {Case{"colour", "xterm-256color", false, 40}, Case{"NO_COLOR", "xterm", true, 80},
          Case{"50", "xterm", false, 50}, Case{"120", "xterm", false, 120}}) {
        SCOPED_TRACE(c.name);
        // A fresh project for each case keeps the cache empty; with cached reviews the run would
        // be too quick for the status line and the summary's counts would differ.
        SlowProject slow;
        RunConfig config = slow.project.config(slow.model);
        config.env["TERM"] = c.term;
        if (c.noColor) {
            config.env["NO_COLOR"] = "1";
        }
        config.terminalColumns = c.columns;
        const TerminalResult terminal = runReviewerOnTerminal(config);
        EXPECT_EQ(terminal.exitStatus, 0) << terminal.output;

        // Each drawing is "\r", the line, "\x1B[K"; a clearing the same without a line.
        const std::regex drawing("\r([^\r\n]*?)\x1B\\[K");
        const std::regex progress("Reviewing ([0-9]+)/([0-9]+)\\+?(, .*)?");
        std::set<std::string> drawn;
        for (auto it = std::sregex_iterator(terminal.raw.begin(), terminal.raw.end(), drawing);
             it != std::sregex_iterator(); ++it) {
            const std::string line = withoutColour((*it)[1].str());
            // An empty drawing only clears the line, so it has no counts to check.
            if (line.empty()) {
                continue;
            }
            std::smatch counts;
            EXPECT_TRUE(std::regex_match(line, counts, progress)) << line;
            EXPECT_LE(line.size(), c.columns) << line;
            const long done = std::stol(counts[1].str());
            // The remaining time is demanded only from 80 columns on, and only between the first
            // finished file and the last: before that there is nothing to estimate from, and a
            // narrow line may have to leave it out.
            if (c.columns >= 80 && done > 0 && done < std::stol(counts[2].str())) {
                EXPECT_NE(line.find(" left"), std::string::npos) << "no time left: " << line;
            }
            // A set, so that drawing the same text again does not count as progress.
            drawn.insert(line);
        }
        EXPECT_GE(drawn.size(), 3u) << "the status line was not rewritten";

        // Without the status line, the run's lines are whole and in order, and the summary
        // stands after the elapsed time, broken at spaces to the width.
        const std::string rest = std::regex_replace(terminal.raw, drawing, "");
        // A carriage return left over would belong to a drawing that was not closed by the erase
        // sequence, or to a line the program ended with one.
        EXPECT_EQ(rest.find('\r'), std::string::npos);
        Strings lines = linesOf(rest);
        // Looks for words near the start of the summary, because its full text is spread over
        // several lines and is put together only below.
        const auto summary = std::ranges::find_if(lines, [](const std::string& line) {
            return line.find("reviewed by the") != std::string::npos;
        });
        ASSERT_NE(summary, lines.end()) << rest;
        // The first half guards the step back: with the summary on the very first line, summary -
        // 1 would lie before the vector.
        EXPECT_TRUE(summary != lines.begin() && (summary - 1)->starts_with("Analyzing took: "));
        auto summaryEnd = summary;
        std::string joined;
        // Collects the wrapped lines up to the rule of dashes and joins them with single spaces.
        // That gives kSummary back exactly only if the text was broken at spaces and nothing was
        // lost.
        while (summaryEnd != lines.end() && !summaryEnd->starts_with("-----")) {
            EXPECT_LE(withoutColour(*summaryEnd).size(), c.columns) << *summaryEnd;
            joined += (joined.empty() ? "" : " ") + withoutColour(*summaryEnd);
            ++summaryEnd;
        }
        EXPECT_EQ(joined, kSummary);
        EXPECT_EQ(summary->find("\x1B[") != std::string::npos, !c.noColor) << *summary;
        // With the summary cut out, the remaining lines must pass the same frame check as output
        // to a pipe. The erase invalidates both iterators, so the checks on the summary have to
        // come before it.
        lines.erase(summary, summaryEnd);
        std::string output;
        for (const std::string& line : lines) {
            output += line + "\n";
        }
        EXPECT_EQ(
            analyzedPaths(expectRunFrame(output, slow.project.folder(), kCompletionLine)).size(),
            10u);
        if (c.noColor) {
            EXPECT_EQ(withoutColour(terminal.raw), terminal.raw) << "colour despite NO_COLOR";
        }
    }
}

TEST(CiOutputs, NoStatusLineOnDumbTerminalOrPipe) {
    SlowProject slow;
    RunConfig config = slow.project.config(slow.model);
    config.env["TERM"] = "dumb";
    const TerminalResult dumb = runReviewerOnTerminal(config);
    EXPECT_EQ(dumb.exitStatus, 0) << dumb.output;
    // Neither a carriage return nor an escape may appear, which rules out the status line and
    // colours in one check.
    EXPECT_EQ(dumb.raw.find_first_of("\r\x1B"), std::string::npos) << dumb.raw;
    expectRunFrame(dumb.output, slow.project.folder(), kCompletionLine);

    // Standard error a pipe: exactly what a run printed before, on a smart terminal's TERM too.
    fs::remove(slow.project.cachePath());
    config.env["TERM"] = "xterm";
    // The cache file was removed above so that the model is asked again and the run is slow once
    // more; answered from the cache, it might end before a status line had reason to appear.
    const ChildResult piped = runReviewer(config);
    EXPECT_EQ(piped.exitStatus, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out.find_first_of("\r\x1B"), std::string::npos) << piped.out;
    expectRunFrame(piped.out, slow.project.folder(), kCompletionLine);
}

}  // namespace
}  // namespace e2e
