// REVIEW_PR=gitlab against a loopback GitLab (tests/support/gitlab_fake.h, which checks every
// position against `git diff -M -U3` of the same commits) and real repositories made with git:
// a first push, a second push, a re-run on the same head, an unchanged line inside a hunk, and
// the failures a pipeline meets.

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "support/git_repo.h"
#include "support/gitlab_fake.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr const char* kToken = "glpat-e2e-Secret-77Xq";

// Marked lines of one severity ("": unmarked); the model below reports one issue per marked line.
std::string marked(const std::string& name, int from, int to, const std::string& severity) {
    return markedLines(name, from, to, [&severity](int) { return severity; });
}

std::string commitOf(const GitRepo& repo, const std::string& revision) {
    return linesOf(repo.git({"rev-parse", revision})).at(0);
}

// A project with a merge request: branch "feature" made off "main", which moved on meanwhile;
// the pipeline's checkout is the feature branch's head.
class GitLabReview : public testing::Test {
  protected:
    GitLabReview() : repo(dir.path() / "repo") {
        repo.write("src/a.cpp", marked("a", 1, 30, ""));
        repo.write("src/b.cpp", marked("b", 1, 10, ""));
        repo.write("src/old_name.cpp", marked("moved", 1, 12, ""));
        repo.commit({"src/a.cpp", "src/b.cpp", "src/old_name.cpp"});
        repo.git({"branch", "feature"});
        repo.write("src/b.cpp", marked("b", 1, 11, ""));  // main moves on
        repo.commit({"src/b.cpp"});
        repo.git({"checkout", "-q", "feature"});
        base = commitOf(repo, "main~1");
    }

    // A commit on the branch with these files; the fake learns the new head and diff.
    void push(const std::map<std::string, std::string>& files) {
        Strings paths;
        for (const auto& [path, text] : files) {
            repo.write(path, text);
            paths.push_back(path);
        }
        repo.commit(paths);
        head = commitOf(repo, "HEAD");
        fake.push(base, base, head, repo.diffLines(base, head));
    }

    RunConfig config(const loopback::Server& model) const {
        RunConfig config;
        config.workingDirectory = repo.path().string();
        config.folder = ".";
        config.cachePath = (dir.path() / "cache.db").string();
        config.apiUrl = modelUrl(model);
        config.env = {
            {"REVIEW_PR", "gitlab"},
            {"CI_API_V4_URL", fake.apiUrl()},
            {"CI_PROJECT_ID", "1234"},
            {"CI_MERGE_REQUEST_IID", "17"},
            {"CI_MERGE_REQUEST_DIFF_BASE_SHA", base},
            {"CI_COMMIT_SHA", head},
            {"CI_MERGE_REQUEST_SOURCE_BRANCH_SHA", ""},  // not a merged results pipeline
            {"GITLAB_TOKEN", kToken},
        };
        return config;
    }

    // Runs the reviewer; checks what every run must satisfy, the token never shown included.
    ChildResult run(const RunConfig& config) const {
        const ChildResult result = runReviewer(config);
        expectHygienic(result, config);
        EXPECT_EQ(result.out.find(kToken), std::string::npos);
        EXPECT_EQ(result.err.find(kToken), std::string::npos);
        EXPECT_LE(fake.mostAtOnce(), 1u) << "requests sent side by side";
        return result;
    }

    // The reviewer's threads, oldest first: new_path, new_line and old_line (0: none) of each.
    struct Thread {
        std::string path;
        long newLine = 0;
        long oldLine = 0;
        std::string body;
    };
    std::vector<Thread> botThreads() const {
        std::vector<Thread> found;
        for (const json& thread : fake.discussions()) {
            const json& note = thread.at("notes").at(0);
            if (note.at("author").at("username") != "reviewer-bot" || !note.contains("position")) {
                continue;
            }
            const json& at = note.at("position");
            found.push_back({at.at("new_path"), at.at("new_line"),
                             at.contains("old_line") ? at.at("old_line").get<long>() : 0,
                             note.at("body")});
        }
        return found;
    }
    std::vector<json> summaryNotes() const {
        std::vector<json> found;
        for (const json& note : fake.notes()) {
            if (note.at("body").get<std::string>().starts_with("<!-- reviewer:summary -->")) {
                found.push_back(note);
            }
        }
        return found;
    }
    // The pages of a list the run asked for, in order.
    Strings pagesRead(const std::string& list, std::size_t from) const {
        Strings pages;
        const std::vector<loopback::Request> requests = fake.requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            const std::string& target = requests[i].target;
            if (requests[i].method == "GET" && target.find("/" + list + "?") != std::string::npos) {
                pages.push_back(target.substr(target.rfind("page=") + 5));
            }
        }
        return pages;
    }

    TempDir dir;
    GitRepo repo;
    std::string base;
    std::string head;
    gitlab::GitLabFake fake{[] {
        gitlab::MergeRequest request;
        request.token = kToken;
        return request;
    }()};
};

TEST_F(GitLabReview, PushesPostEachIssueOnceAndEditOneSummaryNote) {
    // Others' notes and threads, enough for three pages of each list.
    for (int n = 0; n < 230; ++n) {
        fake.addNote("an earlier remark " + std::to_string(n));
    }
    fake.addDiffThread("a reviewer's question on a.cpp",
                       {{"position_type", "text"}, {"new_path", "src/a.cpp"}, {"new_line", 2}});

    // First push: three marked lines added to a.cpp, one in b.cpp, a rename with one added line.
    push({{"src/a.cpp", marked("a", 1, 10, "") + marked("new", 1, 1, "low") +
                            marked("new", 2, 2, "critical") + marked("a", 11, 20, "") +
                            marked("new", 3, 3, "medium") + marked("a", 21, 30, "")},
          {"src/b.cpp",
           marked("b", 1, 5, "") + marked("bnew", 1, 1, "high") + marked("b", 6, 10, "")}});
    repo.git({"mv", "src/old_name.cpp", "src/new_name.cpp"});
    push({{"src/new_name.cpp", marked("moved", 1, 6, "") + marked("renamed", 1, 1, "high") +
                                   marked("moved", 7, 12, "")}});
    loopback::Server model(findingPerMarkedLine("Fix it", false));
    RunConfig first = config(model);
    ChildResult result = run(first);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");

    // Worst first, each on its added line.
    std::vector<Thread> threads = botThreads();
    std::set<std::string> placed;
    for (const Thread& thread : threads) {
        placed.insert(thread.path + ":" + std::to_string(thread.newLine));
        EXPECT_EQ(thread.oldLine, 0) << "an added line has no old line";
        EXPECT_NE(thread.body.find("<!-- reviewer:issue "), std::string::npos);
    }
    EXPECT_EQ(placed, (std::set<std::string>{"src/a.cpp:11", "src/a.cpp:12", "src/a.cpp:23",
                                             "src/b.cpp:6", "src/new_name.cpp:7"}));
    ASSERT_EQ(threads.size(), 5u);
    EXPECT_EQ(threads.front().path + ":" + std::to_string(threads.front().newLine), "src/a.cpp:12");
    EXPECT_EQ(threads.back().path + ":" + std::to_string(threads.back().newLine), "src/a.cpp:11");
    Strings writes = {"POST .../discussions", "POST .../discussions", "POST .../discussions",
                      "POST .../discussions", "POST .../discussions", "POST .../notes"};
    EXPECT_EQ(fake.writes(), writes);
    EXPECT_EQ(pagesRead("discussions", 0), (Strings{"1", "2", "3"}));
    EXPECT_EQ(pagesRead("notes", 0), (Strings{"1", "2", "3"}));
    ASSERT_EQ(summaryNotes().size(), 1u);
    const long summaryId = summaryNotes().at(0).at("id");

    // Second push: the critical issue fixed, a new one added above the others in a.cpp, so
    // that every later line moves down. One new thread; the summary note edited in place.
    push({{"src/a.cpp", marked("a", 1, 2, "") + marked("newer", 1, 1, "high") +
                            marked("a", 3, 10, "") + marked("new", 1, 1, "low") +
                            marked("a", 11, 20, "") + marked("new", 3, 3, "medium") +
                            marked("a", 21, 30, "")}});
    std::size_t before = fake.requests().size();
    result = run(config(model));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    threads = botThreads();
    ASSERT_EQ(threads.size(), 6u);
    EXPECT_EQ(threads.back().path + ":" + std::to_string(threads.back().newLine), "src/a.cpp:3");
    writes.push_back("POST .../discussions");
    writes.push_back("PUT .../notes/" + std::to_string(summaryId));
    EXPECT_EQ(fake.writes(), writes);
    EXPECT_EQ(pagesRead("discussions", before), (Strings{"1", "2", "3"}));
    ASSERT_EQ(summaryNotes().size(), 1u);
    EXPECT_NE(summaryNotes().at(0).value("updated_at", ""), "");

    // The same head again: nothing new, the summary edited.
    result = run(config(model));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    writes.push_back("PUT .../notes/" + std::to_string(summaryId));
    EXPECT_EQ(fake.writes(), writes);
    EXPECT_EQ(botThreads().size(), 6u);
}

// REVIEW_FILTER=diff_context counts an issue on an unchanged line inside a hunk: its thread
// gives both lines, the old one as git's diff shows it. A position GitLab refuses sends its issue
// to the summary note and leaves the status alone.
TEST_F(GitLabReview, UnchangedLineInsideAHunkGivesBothLines) {
    // The merge request starts from a commit whose a.cpp and b.cpp carry findings on lines the
    // merge request leaves alone: three lines added at the top of a.cpp move a_1 to a_3 down by
    // three into the hunk's context; b.cpp's line 3 is context of the edit below it.
    push(
        {{"src/a.cpp", marked("a", 1, 3, "medium") + marked("a", 4, 30, "")},
         {"src/b.cpp", marked("b", 1, 2, "") + marked("b", 3, 3, "low") + marked("b", 4, 10, "")}});
    base = head;
    push({{"src/a.cpp",
           marked("top", 1, 3, "") + marked("a", 1, 3, "medium") + marked("a", 4, 30, "")},
          {"src/b.cpp", marked("b", 1, 2, "") + marked("b", 3, 3, "low") +
                            marked("changed", 4, 4, "") + marked("b", 5, 10, "")}});
    const std::map<std::string, GitRepo::DiffFile> byGit = repo.diffLines(base, head);
    ASSERT_EQ(byGit.at("src/a.cpp").lines.at(5), 2) << "the fixture is not what git makes of it";
    ASSERT_EQ(byGit.at("src/b.cpp").lines.at(3), 3);

    fake.failNext("POST", "/discussions",
                  loopback::Reply::json(400, R"({"message":"400 Bad request - Note {:line_code=>)"
                                             R"([\"must be a valid line code\"]}"})"));
    loopback::Server model(findingPerMarkedLine("Fix it", false));
    RunConfig config = this->config(model);
    config.env["REVIEW_FILTER"] = "diff_context";
    const ChildResult result = run(config);
    ASSERT_EQ(result.exitStatus, 0) << result.err;

    // Worst first: the three medium ones in a.cpp (the first refused), then the low one in b.cpp.
    const std::vector<Thread> threads = botThreads();
    ASSERT_EQ(threads.size(), 3u);
    for (const Thread& thread : threads) {
        SCOPED_TRACE(thread.path + ":" + std::to_string(thread.newLine));
        EXPECT_EQ(thread.oldLine, *byGit.at(thread.path).lines.at(thread.newLine));
    }
    EXPECT_EQ(threads[0].path + ":" + std::to_string(threads[0].newLine), "src/a.cpp:5");
    EXPECT_EQ(threads[2].path + ":" + std::to_string(threads[2].newLine), "src/b.cpp:3");
    ASSERT_EQ(summaryNotes().size(), 1u);
    const std::string summary = summaryNotes().at(0).at("body");
    EXPECT_NE(summary.find("src/a.cpp:4 | the line was refused"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("src/a.cpp:5 |"), std::string::npos) << summary;
}

// What a pipeline can get wrong: nothing is sent without the merge request's variables, a token
// GitLab refuses ends the review with one line and status 1 (the file outputs written), a rate
// limit is waited out, and without REVIEW_PR the API is never asked.
TEST_F(GitLabReview, FailuresAreOneLineAndNeverSilent) {
    push({{"src/a.cpp", marked("a", 1, 30, "") + marked("new", 1, 1, "high")}});
    loopback::Server model(findingPerMarkedLine("Fix it", false));

    RunConfig missing = config(model);
    missing.env["CI_MERGE_REQUEST_IID"] = "";
    missing.env.erase("GITLAB_TOKEN");
    missing.env["GITLAB_TOKEN"] = "";
    ChildResult result = run(missing);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err,
              "REVIEW_PR=gitlab: CI_MERGE_REQUEST_IID, GITLAB_TOKEN are not set (GitLab sets the "
              "CI_ variables in merge-request pipelines; GITLAB_TOKEN is a project or personal "
              "access token with the api scope, kept in a masked CI/CD variable)\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(model.requestCount(), 0u);
    EXPECT_EQ(fake.requests().size(), 0u);

    RunConfig refused = config(model);
    refused.env["GITLAB_TOKEN"] = "glpat-not-this-one";
    refused.env["REVIEW_CODE_QUALITY"] = (dir.path() / "cq.json").string();
    result = run(refused);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err,
              "GitLab API: GET /api/v4/projects/1234/merge_requests/17/discussions?per_page=100&"
              "page=1 answered HTTP 401: 401 Unauthorized\n");
    EXPECT_EQ(result.err.find("glpat-not-this-one"), std::string::npos);
    EXPECT_TRUE(readReport((repo.path()).string()).has_value());
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "cq.json"));
    EXPECT_EQ(fake.writes(), Strings{});

    // A 429 on the first thread: waited out (one second), then posted once.
    fake.failNext("POST", "/discussions", gitlab::GitLabFake::rateLimited(1));
    result = run(config(model));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(fake.writes(),
              (Strings{"POST .../discussions", "POST .../discussions", "POST .../notes"}));
    EXPECT_EQ(botThreads().size(), 1u);

    // A project GitLab does not know: one line, status 1.
    RunConfig elsewhere = config(model);
    elsewhere.env["CI_PROJECT_ID"] = "group/other project";
    result = run(elsewhere);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err,
              "GitLab API: GET /api/v4/projects/group%2Fother%20project/merge_requests/17/"
              "discussions?per_page=100&page=1 answered HTTP 404: 404 Project Not Found\n");

    // Without REVIEW_PR the variables alone send nothing.
    const std::size_t asked = fake.requests().size();
    RunConfig plain = config(model);
    plain.env.erase("REVIEW_PR");
    result = run(plain);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(fake.requests().size(), asked);
}

}  // namespace
}  // namespace e2e
