// The folder walk in real git work trees: what it reviews must be what git itself lists as
// tracked or untracked-and-not-ignored (`git ls-files --cached --others --exclude-standard`),
// whatever folder of the work tree is reviewed.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/ai_client.h"
#include "cache/analysis_cache.h"
#include "review/code_analyzer.h"
#include "scan/git_ignore.h"
#include "scan/language.h"
#include "scan/libgit2_library.h"
#include "support/git_repo.h"
#include "support/loopback_server.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Paths = std::set<std::string>;

struct Scan {
    Paths files;  // below the folder
    std::string error;
    std::string err;
};

// Every kind of rule git has, and every way a rule can be overridden.
//   .gitignore          "*.gen.cpp", re-included "!keep.gen.cpp", "/vendor/", "node_modules/"
//   src/.gitignore      "!util2.gen.cpp" (beats the parent's pattern), "local_*.cpp"
//   info/exclude        "generated/"
//   core.excludesFile   "*.secret.php"
// Tracked: main.cpp, lib/forced.gen.cpp and generated/tracked.cpp (in an ignored folder).
const std::vector<std::string> kSources = {
    "main.cpp",          "src/main.cpp",          "src/util.gen.cpp",
    "src/keep.gen.cpp",  "src/util2.gen.cpp",     "src/local_x.cpp",
    "lib/local_y.cpp",   "lib/forced.gen.cpp",    "vendor/pkg/a.cpp",
    "vendor/b.php",      "sub/vendor/c.cpp",      "web/node_modules/m/x.php",
    "generated/new.cpp", "generated/tracked.cpp", "generated/deep/t.cpp",
    "app/index.php",     "app/key.secret.php",
};
const Paths kReviewedAtTop = {
    "main.cpp",          "src/main.cpp",          "src/keep.gen.cpp",
    "src/util2.gen.cpp", "lib/local_y.cpp",       "lib/forced.gen.cpp",
    "sub/vendor/c.cpp",  "generated/tracked.cpp", "app/index.php",
};

class GitWalk : public testing::Test {
  protected:
    GitWalk()
        : repo(tree.path() / "repo"),
          ai("test-key", closedPort.url("/v1/")),
          cache((cacheDir.path() / "cache.db").string()) {
        for (const std::string& source : kSources) {
            repo.write(source, "int answer = 42;\n");
        }
        repo.write("notes.txt", "not a source\n");
        repo.write(".gitignore",
                   "# generated sources\n*.gen.cpp\n!keep.gen.cpp\n/vendor/\n"
                   "node_modules/\n");
        repo.write("src/.gitignore", "!util2.gen.cpp\nlocal_*.cpp\n");
        repo.write(".git/info/exclude", "generated/\n");
        repo.write(repo.excludesFile().lexically_relative(repo.path()).string(), "*.secret.php\n");
        repo.commit({".gitignore", "main.cpp", "lib/forced.gen.cpp", "generated/tracked.cpp"});
    }

    // What the walk prints on standard error, then the review's end-of-scan lines.
    Scan scan(const fs::path& folder, AnalyzerOptions options = {}) {
        RecordedEvents events;
        options.events = &events;
        CodeAnalyzer analyzer(ai, cache, "test-model", std::move(options));
        Scan result;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
            const std::string prefix = folder.string() + "/";
            for (const json& entry : analyzer.analyzeFolder(folder.string())) {
                result.files.insert(entry.at("file").get<std::string>().substr(prefix.size()));
            }
        } catch (const std::exception& error) {
            result.error = error.what();
        }
        testing::internal::GetCapturedStdout();
        result.err = testing::internal::GetCapturedStderr();
        for (const std::string& line : events.lines()) {
            if (line.starts_with("note ")) {
                result.err += line.substr(5) + "\n";
            }
        }
        return result;
    }

    // What git lists for `folder` (below the work tree, "" for all of it), as paths below it.
    Paths listedByGit(const std::string& folder) const {
        std::vector<std::string> args = {"ls-files", "--cached", "--others", "--exclude-standard"};
        if (!folder.empty()) {
            args.insert(args.end(), {"--", folder});
        }
        const std::string out = repo.git(args);
        Paths paths;
        for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string path = out.substr(start, end - start);
            if (isSupportedSourceExtension(fs::path(path).extension().string())) {
                paths.insert(folder.empty() ? path : path.substr(folder.size() + 1));
            }
        }
        return paths;
    }

    TempDir tree;
    GitRepo repo;
    TempDir cacheDir;
    const loopback::ClosedPort closedPort;
    AiClient ai;
    AnalysisCache cache;
};

TEST_F(GitWalk, ReviewsWhatGitListsAndSaysWhatItSkipped) {
    EXPECT_EQ(listedByGit(""), kReviewedAtTop) << "the fixture is not what git makes of it";

    const Scan result = scan(repo.path());

    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.files, kReviewedAtTop);
    // Files: src/util.gen.cpp, src/local_x.cpp, generated/new.cpp, app/key.secret.php;
    // folders: vendor, web/node_modules, generated/deep.
    EXPECT_EQ(result.err,
              "Skipped 4 files and 3 folders: 4 files and 3 folders ignored by git "
              "(generated/deep/, vendor/, web/node_modules/)\n");
}

TEST_F(GitWalk, AFolderInsideTheWorkTreeKeepsTheRulesFromAbove) {
    // "generated" is itself ignored: only its tracked file is reviewed.
    const std::vector<std::pair<std::string, Paths>> cases = {
        {"src", {"main.cpp", "keep.gen.cpp", "util2.gen.cpp"}},
        {"sub", {"vendor/c.cpp"}},
        {"generated", {"tracked.cpp"}},
        {"web", {}},
    };
    for (const auto& [folder, expected] : cases) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(listedByGit(folder), expected) << "the fixture is not what git makes of it";
        const Scan result = scan(repo.path() / folder);
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(result.files, expected);
    }
}

TEST_F(GitWalk, ALinkedWorkTreeUsesTheCommonInfoExclude) {
    const fs::path linked = tree.path() / "linked";
    repo.git({"worktree", "add", "-q", linked.string()});
    tree.write("linked/generated/fresh.cpp", "int fresh;\n");
    tree.write("linked/src/util.gen.cpp", "int gen;\n");
    tree.write("linked/extra.cpp", "int extra;\n");

    const Scan result = scan(linked);

    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.files,
              Paths({"main.cpp", "lib/forced.gen.cpp", "generated/tracked.cpp", "extra.cpp"}));
}

TEST_F(GitWalk, WithoutGitIgnoreEverySourceIsReviewed) {
    AnalyzerOptions options;
    options.useGitIgnore = false;
    const Scan result = scan(repo.path(), options);

    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.files, Paths(kSources.begin(), kSources.end()));
    EXPECT_EQ(result.err, "");
}

TEST_F(GitWalk, ExcludePatternsComeFirstAndApplyToTrackedFilesToo) {
    AnalyzerOptions options;
    options.excludePatterns = "lib/,*.php";
    const Scan result = scan(repo.path(), options);

    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.files,
              Paths({"main.cpp", "src/main.cpp", "src/keep.gen.cpp", "src/util2.gen.cpp",
                     "sub/vendor/c.cpp", "generated/tracked.cpp"}));
    // lib/ (with its tracked file) and both .php files outside skipped folders go to the
    // patterns; app/key.secret.php would be git's too, but the patterns are asked first.
    EXPECT_EQ(result.err,
              "Skipped 5 files and 4 folders: 3 files and 3 folders ignored by git "
              "(generated/deep/, vendor/, web/node_modules/), 2 files and 1 folder matched "
              "REVIEW_EXCLUDE (lib/)\n");

    options.useGitIgnore = false;
    options.excludePatterns = "*.gen.cpp,!keep*";
    const Scan withoutGit = scan(repo.path() / "src", options);
    ASSERT_EQ(withoutGit.error, "");
    EXPECT_EQ(withoutGit.files, Paths({"main.cpp", "keep.gen.cpp", "local_x.cpp"}));
    EXPECT_EQ(withoutGit.err, "Skipped 2 files: 2 files matched REVIEW_EXCLUDE\n");
}

TEST_F(GitWalk, TheSkipLineNamesFoldersAndPatternsThatMatchedNothingAreNamed) {
    for (const char* folder : {"gen/a", "gen/b", "gen/c", "gen/d", "sub/vendor/x"}) {
        repo.write(std::string(folder) + "/f.cpp", "int f;\n");
    }
    AnalyzerOptions options;
    // As people write lists: the blanks after the commas are not part of the patterns.
    // "lib/forced.gen.cpp" never comes up: lib/ is not entered; "*.txt" only meets files the
    // walk does not ask about.
    options.excludePatterns = "gen/*, lib/, sub/vendor/,  nosuch/, lib/forced.gen.cpp, *.txt";
    const Scan result = scan(repo.path(), options);

    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.err,
              "Skipped 4 files and 9 folders: 4 files and 3 folders ignored by git "
              "(generated/deep/, vendor/, web/node_modules/), 6 folders matched REVIEW_EXCLUDE "
              "(gen/a/, gen/b/, gen/c/, …)\n"
              "REVIEW_EXCLUDE pattern 'nosuch/' matched nothing\n"
              "REVIEW_EXCLUDE pattern 'lib/forced.gen.cpp' matched nothing\n"
              "REVIEW_EXCLUDE pattern '*.txt' matched nothing\n");
}

TEST_F(GitWalk, AFolderWithoutSourcesSaysSoAndNamesTheWorkTreeWhenGitIgnoresIt) {
    repo.write("generated/deep/more/notes.txt", "not a source\n");
    const fs::path top = fs::canonical(repo.path());
    const std::vector<std::pair<fs::path, std::string>> cases = {
        // Nothing but an ignored node_modules/.
        {repo.path() / "web",
         "Skipped 1 folder: 1 folder ignored by git (node_modules/)\n"
         "No source file to review in " +
             (repo.path() / "web").string() + "\n"},
        // Inside generated/, which info/exclude ignores: only tracked files would count.
        {repo.path() / "generated/deep",
         "Skipped 1 file and 1 folder: 1 file and 1 folder ignored by git (more/)\n"
         "No source file to review in " +
             (repo.path() / "generated/deep").string() +
             ": it lies in a part of the git work tree " + top.string() +
             " that git ignores; REVIEW_GITIGNORE=0 reviews it\n"},
    };
    for (const auto& [folder, expected] : cases) {
        SCOPED_TRACE(folder.string());
        const Scan result = scan(folder);
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(result.files, Paths());
        EXPECT_EQ(result.err, expected);
    }
    AnalyzerOptions options;
    options.useGitIgnore = false;
    EXPECT_EQ(scan(repo.path() / "generated/deep", options).files, Paths({"t.cpp"}));
}

TEST_F(GitWalk, ABareRepositoryOrNoRepositoryChangesNothing) {
    const fs::path bare = tree.path() / "bare.git";
    fs::create_directories(bare);
    repo.git({"init", "-q", "--bare", bare.string()});
    tree.write("bare.git/hooks/x.cpp", "int x;\n");
    tree.write("outside/y.cpp", "int y;\n");
    tree.write("outside/.gitignore", "*.cpp\n");  // not in a work tree: no meaning

    const Scan inBare = scan(bare / "hooks");
    ASSERT_EQ(inBare.error, "");
    EXPECT_EQ(inBare.files, Paths({"x.cpp"}));
    EXPECT_EQ(inBare.err, "");

    const Scan outside = scan(tree.path() / "outside");
    ASSERT_EQ(outside.error, "");
    EXPECT_EQ(outside.files, Paths({"y.cpp"}));
    EXPECT_EQ(outside.err, "");
}

// libgit2's set-up (which reads the system's certificates) is left out when no folder on the way
// up could hold a repository (a ".git" folder without a HEAD is none), and still happens for a work
// tree and for a ".git" file that only libgit2 reads as a link ("gitdir:" without a space). Each
// case runs in a fresh process.
TEST(GitIgnoreOpen, SetsUpLibgit2OnlyWhereARepositoryCanBe) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TempDir tree;
    for (fs::path dir = fs::canonical(tree.path());; dir = dir.parent_path()) {
        if (fs::exists(fs::symlink_status(dir / ".git")) ||
            fs::exists(fs::symlink_status(dir / "HEAD"))) {
            GTEST_SKIP() << "the temporary folder lies below " << dir;
        }
        if (dir == dir.parent_path()) {
            break;
        }
    }
    tree.write("plain/a.cpp", "int a;\n");
    tree.write("plain/.git/objects/c.cpp", "int c;\n");  // a folder of that name, no repository
    const GitRepo repo(tree.path() / "repo");
    repo.write("sub/b.cpp", "int b;\n");
    tree.write("linked/.git", "gitdir:" + (repo.path() / ".git").string() + "\n");
    // Exits with 0 when open() found rules, 1 when not, plus 2 when libgit2 was set up.
    const auto opens = [](const fs::path& folder) {
        const bool found = GitIgnore::open(folder) != nullptr;
        std::exit((found ? 0 : 1) + (libgit2Started() ? 2 : 0));
    };
    EXPECT_EXIT(opens(tree.path() / "plain"), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(opens(repo.path() / "sub"), testing::ExitedWithCode(2), "");
    EXPECT_EXIT(opens(tree.path() / "linked"), testing::ExitedWithCode(2), "");
}

}  // namespace
