// Trees built to stop a run: patterns that make a backtracking matcher run for ever, FIFOs and
// endless files where git's metadata and ignore files belong, and unreadable folders that the
// walk passes over anyway. Every run has a time limit: the harness kills a run that hangs, and
// the test fails instead of hanging with it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"
#include "support/git_repo.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Each test builds a workspace, starts the reviewer as a child process against a loopback model,
// and judges the run by its exit status, its exact standard error and how many requests reached
// the model. The request count is the independent witness: it shows whether an ignored source was
// sent after all, whatever the messages say. The git tests set the tree up with working git files
// first and spoil them afterwards. Cases that share a model compare counts taken before and after
// the run, so the order of cases does not matter.
constexpr int kTimeLimitSeconds = 30;  // a finished run takes well under a second
constexpr unsigned kNobody = 65534;

// Both checks are non-fatal, so after a killed run the caller still compares the messages and the
// request count, which helps to show how far the run got.
void expectFinished(const ChildResult& run) {
    EXPECT_EQ(run.signal, 0) << "the run was killed after " << kTimeLimitSeconds << " s";
    EXPECT_EQ(run.exitStatus, 0) << run.err;
}

// The old file has to go first, because mkfifo fails on a path that exists; fs::remove accepts a
// missing one. Opening a FIFO for reading normally blocks until a writer comes, and no test here
// opens one for writing. A failed assertion leaves only this helper, not the calling test.
void makeFifo(const fs::path& path) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

TEST(HostileTree, PatternsMadeToBacktrackFinishInREVIEW_EXCLUDEAndInAGitignore) {
    if (GitRepo::program().empty()) {
        GTEST_SKIP() << "no git command";
    }
    // Against a long row of a's with no b at the end, a naive matcher tries a vast number of ways
    // to share the letters among the stars before it can say no.
    const std::string stars = "*a*a*a*a*a*a*a*a*a*a*a*b";
    const std::string as(120, 'a');
    Workspace project;
    const GitRepo repo(project.folder());
    repo.write(".gitignore", stars + "\n");
    repo.write(as + "/main.cpp", "int main() { return 0; }\n");
    repo.write(as + ".c", "int a;\n");
    repo.write(as + "b/x.cpp", "int b;\n");  // the only name the pattern matches
    // Only .gitignore is committed. Git's ignore rules do not apply to tracked files, so the
    // folder ending in b has to stay untracked to be ignored.
    repo.commit({".gitignore"});
    loopback::Server model(reviewingHandler());

    struct Case {
        std::string exclude;  // REVIEW_EXCLUDE; empty: the .gitignore alone
        std::string err;
    };
    // The .gitignore stays in place for the second case too, so that case also fixes which reason
    // is reported when both rules match the folder: REVIEW_EXCLUDE.
    const std::vector<Case> cases = {
        {"", "Skipped 1 folder: 1 folder ignored by git (" + as + "b/)\n"},
        {stars, "Skipped 1 folder: 1 folder matched REVIEW_EXCLUDE (" + as + "b/)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("REVIEW_EXCLUDE=" + c.exclude);
        // The cases share one project. With the first case's cache left in place, the second would
        // find its reviews there and send fewer than two requests.
        fs::remove(project.cachePath());
        const std::size_t before = model.requestCount();
        RunConfig config = project.config(model);
        config.timeoutSeconds = kTimeLimitSeconds;
        // A home folder that does not exist keeps a personal ~/.gitconfig from adding ignore rules
        // of its own.
        config.env = {{"HOME", "/nonexistent"}};
        if (!c.exclude.empty()) {
            config.env["REVIEW_EXCLUDE"] = c.exclude;
        }
        const ChildResult run = runReviewer(config);
        expectFinished(run);
        EXPECT_EQ(run.err, c.err);
        // The two requests are for main.cpp in the folder of a's and for the .c file beside it;
        // x.cpp below the skipped folder would make a third.
        EXPECT_EQ(model.requestCount() - before, 2u);
    }
}

TEST(HostileTree, FifosAndEndlessFilesInGitsMetadataAndIgnoreFilesDoNotHoldTheRunUp) {
    if (GitRepo::program().empty()) {
        GTEST_SKIP() << "no git command";
    }
    struct Case {
        std::string name;
        // Damages one file of a repository that is already committed.
        std::function<void(const GitRepo&)> spoil;
        std::string relative;  // the file named in the line, below the work tree
        std::string err;       // after the path
        std::size_t requests;  // 2 without git's rules or the .gitignore, 1 with them
    };
    const std::string notApplyingGit =
        "Not applying git's ignore rules: cannot open the git "
        "repository of ";
    const std::string notApplyingFile = "Not applying the ignore file ";
    // The path is captured by value because the returned function runs long after this call has
    // ended.
    const auto fifo = [](std::string relative) {
        return [relative](const GitRepo& repo) { makeFifo(repo.path() / relative); };
    };
    const auto sparse = [](std::string relative) {
        return [relative](const GitRepo& repo) {
            const fs::path path = repo.path() / relative;
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            // 16 << 20 is 16,777,216, so the file is one byte over 16 MiB. Growing it with
            // ftruncate writes no data, which keeps the case quick; off_t{16} makes the shift
            // happen in the file-size type.
            EXPECT_EQ(::ftruncate(fd, (off_t{16} << 20) + 1), 0);
            ::close(fd);
        };
    };
    const std::string skippedLine = "Skipped 1 folder: 1 folder ignored by git (ignored/)\n";
    // Losing config, index or HEAD costs all of git's rules, so ignored/x.cpp is sent along with
    // main.cpp: two requests and no skipped line. Losing an exclude file costs that file alone;
    // .gitignore still hides ignored/, which leaves one request and adds the skipped line. Losing
    // .gitignore itself removes the only rule that names the folder, hence two again.
    const std::vector<Case> cases = {
        {"config FIFO", fifo(".git/config"), ".git/config", " is not a regular file\n", 2},
        {"index FIFO", fifo(".git/index"), ".git/index", " is not a regular file\n", 2},
        {"HEAD FIFO", fifo(".git/HEAD"), ".git/HEAD", " is not a regular file\n", 2},
        {".gitignore FIFO", fifo(".gitignore"), ".gitignore", ": not a regular file\n", 2},
        {"info/exclude FIFO", fifo(".git/info/exclude"), ".git/info/exclude",
         ": not a regular file\n" + skippedLine, 1},
        {"core.excludesFile FIFO", fifo(".git/test-excludes"), ".git/test-excludes",
         ": not a regular file\n" + skippedLine, 1},
        {"info/exclude linked to /dev/zero",
         [](const GitRepo& repo) {
             // create_symlink fails when the name is taken, so the regular file is removed first.
             // The link leads to a device that never reports an end of file.
             fs::remove(repo.path() / ".git/info/exclude");
             fs::create_symlink("/dev/zero", repo.path() / ".git/info/exclude");
         },
         ".git/info/exclude", ": not a regular file\n" + skippedLine, 1},
        {"info/exclude over 16 MiB", sparse(".git/info/exclude"), ".git/info/exclude",
         ": larger than 16 MiB\n" + skippedLine, 1},
        {".gitignore over 16 MiB", sparse(".gitignore"), ".gitignore", ": larger than 16 MiB\n", 2},
    };
    loopback::Server model(reviewingHandler());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace project;
        const GitRepo repo(project.folder());
        repo.write(".gitignore", "ignored/\n");
        repo.write("main.cpp", "int main() { return 0; }\n");
        repo.write("ignored/x.cpp", "int x;\n");
        repo.commit({".gitignore", "main.cpp"});
        // Spoiling comes after the commit, since git itself needs these files to make one.
        c.spoil(repo);

        const std::size_t before = model.requestCount();
        RunConfig config = project.config(model);
        config.timeoutSeconds = kTimeLimitSeconds;
        config.env = {{"HOME", "/nonexistent"}};
        const ChildResult run = runReviewer(config);

        expectFinished(run);
        // The message names the spoiled file by its resolved path, while the repository is named
        // as the run was given it; the two differ when the temporary folder lies behind a symbolic
        // link.
        const std::string top = fs::canonical(repo.path()).string();
        const std::string named = top + "/" + c.relative;
        // The start of the expected text picks the message: " is not a regular file" belongs to
        // the git metadata line, ": not a regular file" to the ignore file line. A new case must
        // keep to one of these two forms.
        const bool metadata = c.err.starts_with(" is");
        EXPECT_EQ(run.err, metadata ? notApplyingGit + project.folder() + ": " + named + c.err
                                    : notApplyingFile + named + c.err);
        EXPECT_EQ(model.requestCount() - before, c.requests);
    }
}

TEST(HostileTree, UnreadableFoldersThatTheWalkPassesOverAreNotEntered) {
    Workspace project;
    project.write("main.cpp", "int main() { return 0; }\n");
    const std::vector<std::string> passedOver = {
        ".git", ".github", "build", "sub/build", "rebuild", "cmake-build-debug", "third_party"};
    for (const std::string& folder : passedOver) {
        // A source below each folder gives a walk that did enter something to find.
        project.write(folder + "/inner/x.cpp", "int x;\n");
    }
    // Readable for an unprivileged run (root reads any folder), except for those folders.
    const fs::path shared = project.root().path() / "shared";
    fs::create_directory(shared);
    // The child may run as another user, who must be able to create the cache here and the report
    // in the project folder. The folders above them need only be readable and searchable.
    fs::permissions(shared, fs::perms::all);
    fs::permissions(project.root().path(), fs::perms(0755));
    fs::permissions(project.folder(), fs::perms::all);
    // sub has to stay open, because the walk must go through it to meet sub/build.
    fs::permissions(project.pathOf("sub"), fs::perms(0755));
    for (const std::string& folder : passedOver) {
        // Modes are taken away last; the files inside could not be written afterwards without
        // root.
        fs::permissions(project.pathOf(folder), fs::perms::none);
    }
    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    config.cachePath = (shared / "cache.db").string();
    config.timeoutSeconds = kTimeLimitSeconds;
    config.env = {{"HOME", "/nonexistent"}, {"REVIEW_EXCLUDE", "third_party/"}};
    // Root ignores folder modes, so the child gets an unprivileged user. Another user who can
    // still read mode 000 would make the test prove nothing, hence the skip.
    if (::geteuid() == 0) {
        config.runAsUid = kNobody;
    } else if (::access(project.pathOf("build").c_str(), R_OK) == 0) {
        GTEST_SKIP() << "this user can read a folder of mode 000";
    }

    const ChildResult run = runReviewer(config);
    expectFinished(run);
    // Only third_party is reported, as the folder named by REVIEW_EXCLUDE; the other six are
    // passed over without a word.
    EXPECT_EQ(run.err, "Skipped 1 folder: 1 folder matched REVIEW_EXCLUDE (third_party/)\n");
    EXPECT_EQ(analyzedPaths(expectRunFrame(run.out, project.folder(), kCompletionLine)),
              std::vector<std::string>{project.pathOf("main.cpp")});

    // A folder that would be reviewed still ends the run when it cannot be read.
    project.write("src/lib.cpp", "int lib;\n");
    fs::permissions(project.pathOf("src"), fs::perms::none);
    const ChildResult unreadable = runReviewer(config);
    // expectFinished does not fit here, as it demands status 0; the signal is checked alone to
    // tell a refusal from a run that was killed.
    EXPECT_EQ(unreadable.signal, 0);
    EXPECT_EQ(unreadable.exitStatus, 1);
    EXPECT_NE(unreadable.err.find("Fatal error: "), std::string::npos) << unreadable.err;
    EXPECT_NE(unreadable.err.find("Permission denied"), std::string::npos) << unreadable.err;
}

}  // namespace
}  // namespace e2e
