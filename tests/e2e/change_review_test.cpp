// REVIEW_BASE and REVIEW_FILTER against real repositories made with the git command: the run
// reviews what git names as changed (with the walk's own rules on top), and the SARIF log, the
// Markdown summary and the gate count the issues on the lines git's diff shows.

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/e2e_support.h"
#include "scan/language.h"
#include "scan/shard.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Paths = std::set<std::string>;
using Lines = std::set<long>;

constexpr long kIssueLines = 45;  // the model finds an issue on every line up to here

// Makes lines such as "int edit_3 = 3;". Name and number make a line unique, so the fixture can
// find the one it wants to change and git can match the unchanged lines.
std::string numbered(const std::string& name, int count) {
    std::string text;
    for (int line = 1; line <= count; ++line) {
        text += "int " + name + "_" + std::to_string(line) + " = " + std::to_string(line) + ";\n";
    }
    return text;
}

// A model that finds one issue on every line from 1 to kIssueLines, one without a line and one
// whose line is a string, all of severity high.
loopback::Server::Handler issueOnEveryLine() {
    // The request is not looked at: whichever file is sent, the reply holds the same 45 + 2 = 47
    // issues.
    return [](const loopback::Request&) {
        json issues = json::array();
        for (long line = 1; line <= kIssueLines; ++line) {
            issues.push_back({{"severity", "high"},
                              {"line", line},
                              {"description", "issue " + std::to_string(line)}});
        }
        issues.push_back({{"severity", "high"}, {"description", "no line"}});
        issues.push_back({{"severity", "high"}, {"line", "7"}, {"description", "line as text"}});
        return chatReply(json{{"summary", "s"}, {"issues", issues}}.dump());
    };
}

// A repository whose reviewed folder "app" has every kind of change on a branch "feature" made
// off "main" while main moved on (see each write below), with a change outside the folder too.
class ChangeReview : public testing::Test {
  protected:
    // The history is built in an order that matters: the common commit, the branch, one more
    // commit on main, then the work on feature. The common commit is therefore the merge base, and
    // what is changed after the checkout, committed or not, is what a review against main has to
    // find.
    ChangeReview() : repo(dir.path() / "repo") {
        const std::vector<std::string> names = {"edit",   "old_name",  "mode", "gone",
                                                "staged", "main_only", "keep", "skipped"};
        std::vector<std::string> committed = {"other.cpp", ".gitignore", "app/tracked.gen.cpp",
                                              "app/notes.txt", "app/build/out.cpp"};
        for (const std::string& name : names) {
            repo.write("app/" + name + ".cpp", numbered(name, 40));
            committed.push_back("app/" + name + ".cpp");
        }
        repo.write("other.cpp", numbered("other", 5));
        // The pattern also fits tracked.gen.cpp, which is committed all the same; ignore rules do
        // not stop git from reporting changes to a tracked file.
        repo.write(".gitignore", "*.gen.cpp\n");
        repo.write("app/tracked.gen.cpp", numbered("gen", 5));
        repo.write("app/notes.txt", "notes\n");
        repo.write("app/build/out.cpp", numbered("out", 5));
        repo.commit(committed);
        repo.git({"branch", "feature"});
        // A comparison with the tip of main would name this file too; one from the merge base does
        // not.
        repo.write("app/main_only.cpp", numbered("main_only", 41));  // main moves on
        repo.commit({"app/main_only.cpp"});
        repo.git({"checkout", "-q", "feature"});

        std::string edited = numbered("edit", 40);
        edited.replace(edited.find("int edit_3 "), 0, "// new third line\n");
        edited.replace(edited.find("int edit_20 "), std::string("int edit_20 = 20;\n").size(),
                       "int edit_20 = 2000;\n");
        repo.write("app/edit.cpp", edited);
        repo.git({"mv", "app/old_name.cpp", "app/renamed.cpp"});  // a rename with an edit
        // One inserted line leaves the 40 old ones as they were, so git's rename detection can
        // still pair the file with old_name.cpp.
        std::string renamed = numbered("old_name", 40);
        renamed.replace(renamed.find("int old_name_10 "), 0, "// moved\n");
        repo.write("app/renamed.cpp", renamed);
        repo.git({"update-index", "--chmod=+x", "app/mode.cpp"});  // a mode change
        // The index already has the new mode; the file on disk needs it as well, or a diff of the
        // work tree would show the old mode and no change.
        fs::permissions(repo.path() / "app/mode.cpp", fs::perms::owner_exec, fs::perm_options::add);
        repo.git({"rm", "-q", "app/gone.cpp"});  // a deletion
        // Three changes for the rules on top of git's list: skipped.cpp for REVIEW_EXCLUDE,
        // notes.txt for the extension and build/out.cpp for the folder it lies in.
        repo.write("app/skipped.cpp", numbered("skipped", 41));
        repo.write("app/notes.txt", "more notes\n");
        repo.write("app/build/out.cpp", numbered("out", 6));
        repo.commit({"app/edit.cpp", "app/renamed.cpp", "app/skipped.cpp", "app/notes.txt",
                     "app/build/out.cpp"});

        repo.write("app/staged.cpp", "// staged\n" + numbered("staged", 40));  // index only
        repo.git({"add", "app/staged.cpp"});
        repo.write("app/tracked.gen.cpp", numbered("gen", 6));  // tracked though ignored
        // Ignored and never added, so git does not name it and the review must not either.
        repo.write("app/ignored.gen.cpp", numbered("ignored", 3));
        repo.write("app/lib/new.cpp", numbered("fresh", 7));  // untracked
        repo.write("other.cpp", numbered("other", 6));        // outside the folder
        mergeBase = e2e::linesOf(repo.git({"merge-base", "main", "HEAD"})).at(0);
    }

    std::string folder() const { return (repo.path() / "app").string(); }

    // Runs of one test share this cache file, so a later run can take reviews from an earlier one.
    // An empty filter leaves REVIEW_FILTER unset, which tests the default.
    RunConfig config(const loopback::Server& model, const std::string& filter) const {
        RunConfig config;
        config.folder = folder();
        config.cachePath = (dir.path() / "cache.db").string();
        config.apiUrl = modelUrl(model);
        config.env["REVIEW_BASE"] = "main";
        if (!filter.empty()) {
            config.env["REVIEW_FILTER"] = filter;
        }
        return config;
    }

    // What git names as changed below the folder: the diff from the merge base, plus the
    // untracked files it does not ignore.
    Paths changedByGit() const { return repo.changedSince("app", mergeBase); }

    // The new side's lines of each file's hunks in `git diff -U<context>` from the merge base.
    std::map<std::string, Lines> hunkLinesByGit(int context) const {
        return repo.hunkLinesSince("app", mergeBase, context);
    }

    Paths reportedFiles() const {
        Paths files;
        for (const json& entry : requireReport(folder())) {
            // Report entries hold the full path. Cutting the folder and the slash after it gives
            // the form git's lists have here: with the folder /r/app, /r/app/lib/new.cpp becomes
            // lib/new.cpp.
            files.insert(entry.at("file").get<std::string>().substr(folder().size() + 1));
        }
        return files;
    }

    // dir comes before repo because repo is built from dir.path(), and members are constructed in
    // the order of declaration.
    TempDir dir;
    GitRepo repo;
    std::string mergeBase;
};

TEST_F(ChangeReview, ReviewsWhatGitNamesAsChangedWithTheWalksRulesOnTop) {
    const Paths changed = changedByGit();
    ASSERT_EQ(changed, (Paths{"edit.cpp", "renamed.cpp", "mode.cpp", "staged.cpp", "skipped.cpp",
                              "notes.txt", "build/out.cpp", "tracked.gen.cpp", "lib/new.cpp"}))
        << "the fixture is not what git makes of it";
    loopback::Server model(reviewingHandler());

    const struct {
        std::map<std::string, std::string> env;
        std::optional<Shard> shard;
    } cases[] = {
        {{}, std::nullopt},
        {{{"REVIEW_EXCLUDE", "skipped.cpp"}}, std::nullopt},
        {{{"REVIEW_SHARD", "1/2"}}, Shard{1, 2}},
        {{{"REVIEW_SHARD", "2/2"}}, Shard{2, 2}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.env.empty() ? "no further setting" : each.env.begin()->second);
        Paths expected;
        // The expected set starts from git's list and drops what the walk would drop, so a file
        // that only the walk knows, such as the untouched keep.cpp, can never enter it.
        for (const std::string& path : changed) {
            const bool excluded = each.env.contains("REVIEW_EXCLUDE") && path == "skipped.cpp";
            if (isSupportedSourceExtension(fs::path(path).extension().string()) &&
                !path.starts_with("build/") && !excluded &&
                (!each.shard || inShard(path, *each.shard))) {
                expected.insert(path);
            }
        }
        RunConfig run = config(model, "");
        // insert keeps a key that is already there, so REVIEW_BASE=main from config() stays.
        run.env.insert(each.env.begin(), each.env.end());
        const std::size_t requestsBefore = model.requestCount();
        const ChildResult result = runReviewer(run);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(reportedFiles(), expected);
        // The report alone would not show a file that was opened and then left out, so the paths
        // the run printed are compared as well.
        Paths analyzed;
        for (const std::string& path :
             analyzedPaths(expectRunFrame(result.out, folder(), kCompletionLine))) {
            analyzed.insert(path.substr(folder().size() + 1));
        }
        EXPECT_EQ(analyzed, expected) << "an unchanged source was opened";
        // Only the first case starts without a cache; the later ones may find their reviews in it
        // and send fewer requests.
        if (each.env.empty()) {
            EXPECT_EQ(model.requestCount() - requestsBefore, expected.size());
        }
    }
}

TEST_F(ChangeReview, EachFilterCountsTheIssuesOnTheLinesOfGitsDiff) {
    // With no context a hunk holds just the changed lines, 3 and 21 of edit.cpp; with three lines
    // around them the hunks span 1 to 6 and 18 to 24.
    const std::map<std::string, Lines> added = hunkLinesByGit(0);
    const std::map<std::string, Lines> context = hunkLinesByGit(3);
    ASSERT_EQ(added.at("edit.cpp"), (Lines{3, 21}));
    loopback::Server model(issueOnEveryLine());
    const fs::path sarif = dir.path() / "review.sarif";
    const fs::path markdown = dir.path() / "review.md";

    // Per issue line from 1 to kIssueLines, plus one issue without a usable line (two).
    const auto expectedIssues = [&](const std::string& mode, const Paths& files) {
        std::set<std::pair<std::string, long>> issues;  // line 0: none
        std::size_t withoutLine = 0;
        for (const std::string& file : files) {
            // An untracked file has no diff to take lines from, yet its lines are all new.
            // mode.cpp may also be missing from the map but has no changed line, hence the test
            // for the name.
            const bool isNew = !added.contains(file) && file == "lib/new.cpp";
            // A line past the end of the reviewed file gets no region in the SARIF log.
            const std::string content = readWholeFile(fs::path(folder()) / file);
            // Line feeds, plus one for a last line that lacks its own: "a\nb" has 2 lines, an
            // empty file 0.
            const long lineCount =
                static_cast<long>(std::count(content.begin(), content.end(), '\n')) +
                (!content.empty() && content.back() != '\n' ? 1 : 0);
            for (long line = 1; line <= kIssueLines; ++line) {
                const bool counts =
                    mode == "file" || mode == "nofilter" || isNew ||
                    (mode == "added" && added.contains(file) && added.at(file).contains(line)) ||
                    (mode == "diff_context" && context.contains(file) &&
                     context.at(file).contains(line));
                // A counted line past the end still counts, only without a place. In lib/new.cpp,
                // which has 7 lines, 45 issues count under added: 7 with a region and 38 without.
                if (counts && line <= lineCount) {
                    issues.emplace(file, line);
                } else if (counts) {
                    ++withoutLine;
                }
            }
            // Only the modes that do not look at lines count the two issues without a usable one.
            if (mode == "file" || mode == "nofilter") {
                withoutLine += 2;
            }
        }
        return std::make_pair(issues, withoutLine);
    };

    for (const std::string mode : {"", "added", "diff_context", "file", "nofilter"}) {
        SCOPED_TRACE(mode.empty() ? "default" : mode);
        RunConfig run = config(model, mode);
        run.env["REVIEW_SARIF"] = sarif.string();
        run.env["REVIEW_MARKDOWN"] = markdown.string();
        run.env["REVIEW_FAIL_ON"] = "high";
        run.env["REVIEW_JOBS"] = "4";  // the outputs judge each entry on the workers
        const ChildResult result = runReviewer(run);
        const Paths files = reportedFiles();
        ASSERT_FALSE(files.empty());
        const std::string effective = mode.empty() ? "added" : mode;
        const auto [issues, withoutLine] = expectedIssues(effective, files);

        std::set<std::pair<std::string, long>> logged;
        std::size_t loggedWithoutLine = 0;
        const json log = json::parse(readWholeFile(sarif));
        for (const json& entry : log.at("runs").at(0).at("results")) {
            const json& location = entry.at("locations").at(0).at("physicalLocation");
            const std::string uri = location.at("artifactLocation").at("uri");
            if (location.contains("region")) {
                logged.emplace(uri, location.at("region").at("startLine").get<long>());
            } else {
                ++loggedWithoutLine;
            }
        }
        EXPECT_EQ(logged, issues);
        EXPECT_EQ(loggedWithoutLine, withoutLine);

        const std::size_t counted = issues.size() + withoutLine;
        // The model gives 47 issues a file, so seven files would make 7 * 47 = 329.
        const std::size_t total = files.size() * (kIssueLines + 2);
        EXPECT_EQ(result.exitStatus, 2);
        std::string expectedErr;
        // file and nofilter count 45 + 2 issues for each file, which is the total, so no line
        // about left out issues is expected for them.
        if (counted < total) {
            const std::string where =
                effective == "added" ? "lie on changed lines" : "lie within the diff's hunks";
            expectedErr += "REVIEW_FILTER=" + effective + ": " + std::to_string(counted) + " of " +
                           std::to_string(total) + " issues " + where +
                           "; the others are left out of the SARIF log, the Markdown summary "
                           "and the gate\n";
        }
        expectedErr += "Severity gate: " + std::to_string(counted) +
                       " issues of severity high or worse (REVIEW_FAIL_ON=high)\n";
        EXPECT_EQ(result.err, expectedErr);

        const std::string summary = readWholeFile(markdown);
        EXPECT_NE(summary.find("Changes against main (merge base " + mergeBase + "); counted: "),
                  std::string::npos)
            << summary;
        EXPECT_NE(summary.find("| High | " + std::to_string(counted) + " |"), std::string::npos);
    }
}

TEST_F(ChangeReview, WhatCannotBeComparedEndsTheRunBeforeAnythingIsSent) {
    TempDir outside;
    const fs::path shallow = dir.path() / "shallow";
    repo.git({"clone", "-q", "--depth", "1", "--no-single-branch", "-b", "feature",
              "file://" + repo.path().string(), shallow.string()});
    // A blobless clone holds the blobs of its checkout only, not the merge base's.
    const fs::path blobless = dir.path() / "blobless";
    repo.git({"config", "uploadpack.allowFilter", "true"});
    repo.git({"clone", "-q", "--filter=blob:none", "--no-single-branch", "-b", "feature",
              "file://" + repo.path().string(), blobless.string()});
    loopback::Server model(reviewingHandler());
    const struct {
        std::string folder;
        std::string base;
        std::string filter;
        std::string start;  // of the one line
        std::string within;
    } cases[] = {
        {folder(), "no-such-branch", "", "REVIEW_BASE=no-such-branch: ", "does not resolve"},
        {(shallow / "app").string(), "origin/main", "",
         "REVIEW_BASE=origin/main: ", "git fetch --unshallow"},
        {(blobless / "app").string(), "origin/main", "", "REVIEW_BASE=origin/main: ",
         "this partial clone lacks objects the comparison with the merge base"},
        {(blobless / "app").string(), "origin/main", "", "REVIEW_BASE=origin/main: ",
         "clone without --filter, or have git fetch the blobs of the two commits, for instance "
         "with git diff --stat "},
        {outside.str(), "main", "", "REVIEW_BASE=main: ", "lies in no git work tree"},
        {folder(), "", "added", "Invalid REVIEW_FILTER: 'added'", "needs REVIEW_BASE"},
        {folder(), "main", "changed", "Invalid REVIEW_FILTER: 'changed'", "expected added"},
    };
    // libgit2 1.5 leaks a little when it opens a repository of format version 1, which a
    // partial clone is (its matcher's data, for each configuration entry): not ours to fix.
    const std::string suppressions = (outside.path() / "libgit2.supp").string();
    std::ofstream(suppressions) << "leak:libpcre2-8.so\n";
    for (const auto& each : cases) {
        SCOPED_TRACE(each.start);
        RunConfig run = config(model, each.filter);
        run.env["LSAN_OPTIONS"] = "print_suppressions=0:suppressions=" + suppressions;
        run.folder = each.folder;
        run.env["REVIEW_BASE"] = each.base;
        const ChildResult result = runReviewer(run);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with(each.start)) << result.err;
        EXPECT_NE(result.err.find(each.within), std::string::npos) << result.err;
        EXPECT_EQ(e2e::linesOf(result.err).size(), 1u) << result.err;
        EXPECT_FALSE(readReport(each.folder));
        EXPECT_FALSE(fs::exists(run.cachePath));
    }
    EXPECT_EQ(model.requestCount(), 0u);
}

TEST_F(ChangeReview, TheTerminalSummaryCountsWhatTheFilterLetsCount) {
    loopback::Server model(issueOnEveryLine());
    RunConfig run = config(model, "added");
    run.env["TERM"] = "xterm";
    run.env["NO_COLOR"] = "1";
    run.terminalColumns = 200;
    const TerminalResult terminal = runReviewerOnTerminal(run);
    ASSERT_EQ(terminal.exitStatus, 0) << terminal.output;
    std::smatch leftOut;
    ASSERT_TRUE(std::regex_search(terminal.output, leftOut,
                                  std::regex("REVIEW_FILTER=added: ([0-9]+) of ([0-9]+) issues")))
        << terminal.output;
    // The summary's count is the one the filter line and the gate go by.
    EXPECT_NE(terminal.output.find("; " + leftOut[1].str() + " on changed lines of " +
                                   leftOut[2].str() + " issues: "),
              std::string::npos)
        << terminal.output;
}

TEST_F(ChangeReview, AFolderWhoseSourcesDidNotChangeSaysSinceWhat) {
    // Sources, but none changed since the merge base: the line names the base, not the sources.
    repo.write("quiet/kept.cpp", numbered("kept", 3));
    repo.commit({"quiet/kept.cpp"});
    repo.write("quiet/notes.txt", "changed, but no source\n");
    loopback::Server model(issueOnEveryLine());
    RunConfig run = config(model, "");
    run.folder = (repo.path() / "quiet").string();
    run.env["REVIEW_BASE"] = "HEAD";
    const ChildResult result = runReviewer(run);
    const std::string head = e2e::linesOf(repo.git({"rev-parse", "HEAD"})).at(0);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "No source file changed since the merge base " + head.substr(0, 7) +
                              " of HEAD in " + run.folder + "\n");
    EXPECT_EQ(model.requestCount(), 0u);
}

// A file staged and then put back in the work tree as the merge base has it: git's diff shows
// no change, and neither does the run.
TEST_F(ChangeReview, AFileStagedThenUndoneInTheWorkTreeIsNoChange) {
    repo.write("app/keep.cpp", numbered("keep", 41));
    repo.git({"add", "app/keep.cpp"});
    repo.write("app/keep.cpp", numbered("keep", 40));
    ASSERT_EQ(repo.git({"status", "--porcelain", "app/keep.cpp"}), "MM app/keep.cpp\n");
    ASSERT_EQ(changedByGit().count("keep.cpp"), 0u);
    loopback::Server model(reviewingHandler());
    const ChildResult run = runReviewer(config(model, ""));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const Paths reported = reportedFiles();
    EXPECT_EQ(reported.count("keep.cpp"), 0u);
    EXPECT_EQ(reported.count("edit.cpp"), 1u);
    EXPECT_EQ(reported.count("staged.cpp"), 1u) << "staged and still so in the work tree";
}

// What the user cannot read is never "nothing changed": a changed file gets the entry a walk of
// the whole tree gives it, and a folder the diff could not enter ends the run as that walk does.
TEST_F(ChangeReview, AChangeTheUserCannotReadIsReportedAsAWalkOfTheWholeTreeWould) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the reviewer as an unprivileged user";
    }
    constexpr unsigned kNobody = 65534;
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(repo.path(), fs::perms(0755));
    fs::permissions(folder(), fs::perms::all);  // the report is written there
    const fs::path shared = dir.path() / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all);
    fs::permissions(repo.path() / "app/edit.cpp", fs::perms(0600));     // changed, tracked
    fs::permissions(repo.path() / "app/lib/new.cpp", fs::perms(0600));  // changed, untracked
    loopback::Server model(reviewingHandler());
    const auto runAs = [&](bool withBase) {
        RunConfig run = config(model, "");
        run.cachePath = (shared / "cache.db").string();
        run.env["HOME"] = "/nonexistent";
        if (!withBase) {
            run.env.erase("REVIEW_BASE");
        }
        run.runAsUid = kNobody;
        return runReviewer(run);
    };
    for (const bool withBase : {false, true}) {
        SCOPED_TRACE(withBase ? "REVIEW_BASE=main" : "the whole tree");
        const ChildResult run = runAs(withBase);
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        const json report = requireReport(folder());
        for (const char* file : {"edit.cpp", "lib/new.cpp"}) {
            const std::string path = folder() + "/" + file;
            EXPECT_EQ(entryFor(report, path).at("result"),
                      json({{"error", "Could not read file or file is empty: " + path}}));
        }
    }

    const fs::path locked = repo.path() / "app/locked";
    repo.write("app/locked/hidden.cpp", numbered("hidden", 3));
    fs::permissions(locked, fs::perms(0700));
    std::string errors[2];
    for (const bool withBase : {false, true}) {
        SCOPED_TRACE(withBase ? "REVIEW_BASE=main" : "the whole tree");
        const ChildResult run = runAs(withBase);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_NE(run.err.find("Fatal error: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run.err;
        errors[withBase ? 1 : 0] = run.err;
    }
    EXPECT_EQ(errors[0], errors[1]);
}

}  // namespace
}  // namespace e2e
