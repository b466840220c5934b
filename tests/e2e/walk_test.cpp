// What a run sends, as a user sees it: git's ignore rules and REVIEW_EXCLUDE keep folders out
// (without entering them), REVIEW_MAX_BYTES bounds what is read, a bad value ends the run before
// anything is sent, and a Lua file's language does not depend on how its folder is spelled.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"
#include "review/review_prompts.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kNobody = 65534;

TEST(Walk, LuaGetsOneLanguageAndOneCacheKeyWhateverTheFolderSpelling) {
    const Workspace workspace;
    const fs::path root = workspace.root().path();
    loopback::Server model(reviewingHandler());
    // One way to name the same folder: `folder` is passed to the run as it stands and is resolved
    // against `workingDirectory`.
    struct Spelling {
        fs::path workingDirectory;  // empty: the test's own
        std::string folder;
    };
    // `luaLanguage` is the language number expected for the .lua files of this tree; its
    // helper.cpp must stay at 0 wherever it lies.
    struct Tree {
        fs::path folder;
        int luaLanguage;
        std::vector<Spelling> spellings;
    };
    // A gamemode inside the game's tree, and a plain Lua project beside it.
    const fs::path game = root / "garrysmod/gamemodes/arena";
    const fs::path plain = root / "tools/scripts";
    // The spelling "." holds no folder name at all, so the 4 of the game tree and the 3 of the
    // plain one have to come from where the folder really lies. The "../" spelling starts in lib,
    // which exists by then because the loop below writes lib/cl_hud.lua.
    const std::vector<Tree> trees = {
        {game, 4, {{game, "."}, {root / "garrysmod", "gamemodes/arena"}, {{}, game.string()}}},
        {plain, 3, {{plain, "."}, {root / "tools/scripts/lib", "../"}, {{}, plain.string()}}},
    };
    for (const Tree& tree : trees) {
        for (const char* file : {"gamemode/init.lua", "lib/cl_hud.lua", "helper.cpp"}) {
            // The text names the tree and the file, so all six contents differ and no file can be
            // answered with another's review. It also carries ".lua" into the request, which is
            // how the check on the prompts tells the languages apart. lexically_relative works on
            // the path text alone, so the file need not exist yet.
            workspace.root().write((tree.folder / file).lexically_relative(root).string(),
                                   "-- " + tree.folder.string() + file + "\n");
        }
    }

    // The server outlives all six runs and its list of requests only grows. This is the count
    // before the current run: 0 at first, 3 after the first tree's first spelling, 6 after the
    // second tree's.
    std::size_t requestsBefore = 0;
    for (const Tree& tree : trees) {
        for (std::size_t i = 0; i < tree.spellings.size(); ++i) {
            const Spelling& spelling = tree.spellings[i];
            SCOPED_TRACE("folder \"" + spelling.folder + "\" from " +
                         spelling.workingDirectory.string());
            // Every run gets the same cache path from the workspace; only the folder and the
            // working directory are replaced, so a cache miss can come only from the spelling.
            RunConfig config = workspace.config(model);
            config.folder = spelling.folder;
            config.workingDirectory = spelling.workingDirectory.string();
            const ChildResult run = runReviewer(config);
            ASSERT_EQ(run.exitStatus, 0) << run.err;
            // The run prints the folder as it was given, while the report is looked up below under
            // the tree's full path.
            const std::vector<std::string> scan =
                expectRunFrame(run.out, spelling.folder, kCompletionLine);

            const json report = requireReport(tree.folder.string());
            ASSERT_EQ(report.size(), 3u) << report.dump();
            for (const json& entry : report) {
                const bool lua = entry.at("file").get<std::string>().ends_with(".lua");
                EXPECT_EQ(entry.at("language"), lua ? tree.luaLanguage : 0) << entry.dump();
            }
            // The first spelling asks the model, with the language's prompt; the others find
            // every review under the same keys.
            if (i == 0) {
                const std::vector<loopback::Request> requests = model.requests();
                ASSERT_EQ(requests.size(), requestsBefore + 3);
                for (std::size_t r = requestsBefore; r < requests.size(); ++r) {
                    const bool lua = codeOf(requests[r]).find(".lua") != std::string::npos;
                    EXPECT_EQ(systemPromptOf(requests[r]),
                              prompts::systemPromptFor(lua ? tree.luaLanguage : 0));
                }
                requestsBefore = requests.size();
            } else {
                // No new request alone could also mean that nothing was scanned; the three cached
                // paths rule that out.
                EXPECT_EQ(model.requestCount(), requestsBefore);
                EXPECT_EQ(cachedPaths(scan).size(), 3u) << run.out;
            }
        }
    }
}

TEST(Walk, IgnoredFoldersAreNotEnteredAndTheSkipsAreCounted) {
    if (GitRepo::program().empty()) {
        GTEST_SKIP() << "no git command";
    }
    Workspace project;
    const GitRepo repo(project.folder());
    // The first two patterns name folders at any depth, so web/node_modules matches as well; the
    // third names files.
    repo.write(".gitignore", "vendor/\nnode_modules/\n*.log.cpp\n");
    repo.write("src/main.cpp", "int main() { return 0; }\n");
    repo.write("src/debug.log.cpp", "int untrackedLog;\n");
    repo.write("src/kept.log.cpp", "int trackedLog;\n");
    repo.write("vendor/lib/a.cpp", "int vendored;\n");
    repo.write("web/node_modules/pkg/x.php", "<?php\n");
    repo.write("third_party/t.c", "int t;\n");
    // src/kept.log.cpp matches "*.log.cpp" but is committed, and git does not ignore tracked
    // files, so it is reviewed. src/debug.log.cpp matches too and stays untracked, so it is
    // skipped. third_party/t.c is untracked but not ignored: only REVIEW_EXCLUDE keeps it out.
    repo.commit({".gitignore", "src/main.cpp", "src/kept.log.cpp"});

    // Readable for an unprivileged run, except for the two ignored folders: entering either
    // ends the walk with a file-system error, as the run without git's rules shows.
    const fs::path shared = project.root().path() / "shared";
    fs::create_directory(shared);
    // The child may run under another user id, which must be able to create the cache file here;
    // the cache's usual place directly under the root would not allow that with mode 0755.
    fs::permissions(shared, fs::perms::all);
    // Others need search permission on the root, or the child could reach neither the project nor
    // the shared folder.
    fs::permissions(project.root().path(), fs::perms(0755));
    fs::permissions(project.folder(), fs::perms::all);  // the report is written there
    fs::permissions(project.pathOf("vendor"), fs::perms::none);
    fs::permissions(project.pathOf("web/node_modules"), fs::perms::none);

    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    config.cachePath = (shared / "cache.db").string();
    // With this HOME, git finds no ~/.gitconfig of whoever runs the tests, so personal settings
    // there cannot change what is ignored.
    config.env = {{"HOME", "/nonexistent"}, {"REVIEW_EXCLUDE", "third_party/"}};
    // As root the child is moved to another user id. Any other user keeps their own, and the test
    // is skipped if mode 000 does not stop them, since entering a closed folder would then go
    // unnoticed.
    if (::geteuid() == 0) {
        config.runAsUid = kNobody;  // root reads any folder; file permissions bind nobody
    } else if (::access(project.pathOf("vendor").c_str(), R_OK) == 0) {
        GTEST_SKIP() << "this user can read a folder of mode 000";
    }

    const ChildResult run = runReviewer(config);

    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    // The one file is src/debug.log.cpp. Files inside a skipped folder are not counted, as the
    // walk never sees them: vendor/lib/a.cpp adds to the folders, not to the files.
    EXPECT_EQ(run.err,
              "Skipped 1 file and 3 folders: 1 file and 2 folders ignored by git (vendor/, "
              "web/node_modules/), 1 folder matched REVIEW_EXCLUDE (third_party/)\n");
    const std::vector<std::string> scan =
        expectRunFrame(run.out, project.folder(), kCompletionLine);
    const std::vector<std::string> analyzed = analyzedPaths(scan);
    // Compared as sets, so the order in which files are analyzed is left open.
    EXPECT_EQ(std::set<std::string>(analyzed.begin(), analyzed.end()),
              std::set<std::string>(
                  {project.pathOf("src/main.cpp"), project.pathOf("src/kept.log.cpp")}));
    EXPECT_EQ(model.requestCount(), 2u);

    // Only git's rules are switched off; third_party/ stays excluded. The message is searched for
    // parts because either closed folder may be the first one entered.
    config.env["REVIEW_GITIGNORE"] = "0";
    const ChildResult withoutGit = runReviewer(config);
    EXPECT_EQ(withoutGit.exitStatus, 1);
    EXPECT_NE(withoutGit.err.find("Fatal error: "), std::string::npos) << withoutGit.err;
    EXPECT_NE(withoutGit.err.find("Permission denied"), std::string::npos) << withoutGit.err;
}

TEST(Walk, ARunSaysWhatItLeftOutAndWhichPatternsMatchedNothing) {
    if (GitRepo::program().empty()) {
        GTEST_SKIP() << "no git command";
    }
    Workspace project;
    const GitRepo repo(project.folder());
    for (const char* file : {"vendor/a.cpp", "external/b.cpp", "third_party/c.cpp"}) {
        repo.write(file, "int vendored;\n");
    }
    repo.write("src/main.cpp", "int main() { return 0; }\n");
    // All four exceed 50000, the last by a single byte. With four of them, the message has one
    // more than it lists by name.
    const std::vector<std::pair<std::string, std::size_t>> large = {
        {"src/big1.cpp", 60000}, {"src/big2.c", 70000}, {"src/big3.cpp", 55000}, {"big4.h", 50001}};
    for (const auto& [file, size] : large) {
        repo.write(file, std::string(size, 'x'));
    }
    // The other files stay untracked but match no ignore rule, so git's rules do not drop them.
    repo.commit({"src/main.cpp"});

    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    config.env = {{"HOME", "/nonexistent"},
                  {"REVIEW_EXCLUDE", "vendor/, external/, third_party/, extrnal/"}};
    const ChildResult run = runReviewer(config);

    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // The folders are named in alphabetical order, not in that of the setting. The large files go
    // by size, 70000, 60000, 55000, and big4.h with its 50001 bytes falls under the "…".
    EXPECT_EQ(run.err,
              "Skipped 3 folders: 3 folders matched REVIEW_EXCLUDE (external/, third_party/, "
              "vendor/)\n"
              "REVIEW_EXCLUDE pattern 'extrnal/' matched nothing\n"
              "4 files not sent for their size (over REVIEW_MAX_BYTES=50000 bytes): " +
                  project.pathOf("src/big2.c") + " (70000 bytes), " +
                  project.pathOf("src/big1.cpp") + " (60000 bytes), " +
                  project.pathOf("src/big3.cpp") +
                  " (55000 bytes), …; REVIEW_LARGE_FILES=split reviews them in parts\n");
    EXPECT_EQ(model.requestCount(), 1u);
    // One reviewed file and four that are too large: a file that is not sent still gets its entry
    // in the report.
    EXPECT_EQ(requireReport(project.folder()).size(), 5u);
}

TEST(Walk, AFolderThatAnOuterRepositoryIgnoresIsNamedWhenNothingIsReviewed) {
    if (GitRepo::program().empty()) {
        GTEST_SKIP() << "no git command";
    }
    // A home folder kept in git with "*" ignoring all that is not added by hand.
    const TempDir home;
    const GitRepo dotfiles(home.path() / "home");
    dotfiles.write(".gitignore", "*\n");
    dotfiles.write(".bashrc", "alias ll='ls -l'\n");
    // "*" matches these two files as well; committing them makes them tracked. proj/main.cpp is
    // written later and never added, so it stays ignored.
    dotfiles.commit({".gitignore", ".bashrc"});
    const fs::path folder = home.path() / "home" / "proj";
    dotfiles.write("proj/main.cpp", "int main() { return 0; }\n");
    const TempDir cache;

    loopback::Server model(reviewingHandler());
    RunConfig config;
    config.folder = folder.string();
    config.cachePath = (cache.path() / "cache.db").string();
    config.apiUrl = modelUrl(model);
    config.env = {{"HOME", "/nonexistent"}};
    const ChildResult run = runReviewer(config);

    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // The project folder is printed as given but the work tree as a resolved path, hence
    // fs::canonical: the two forms differ when the temporary folder is reached through a symbolic
    // link.
    EXPECT_EQ(run.err, "Skipped 1 file: 1 file ignored by git\nNo source file to review in " +
                           folder.string() + ": it lies in a part of the git work tree " +
                           fs::canonical(dotfiles.path()).string() +
                           " that git ignores; REVIEW_GITIGNORE=0 reviews it\n");
    // Having nothing to review is no failure: an empty report is written and the exit status is 0.
    EXPECT_EQ(requireReport(folder.string()), json::array());
    EXPECT_EQ(model.requestCount(), 0u);

    // Without a repository around it, an empty folder gets the plain line.
    fs::create_directory(home.path() / "empty");
    config.folder = (home.path() / "empty").string();
    const ChildResult empty = runReviewer(config);
    EXPECT_EQ(empty.exitStatus, 0);
    EXPECT_EQ(empty.err, "No source file to review in " + config.folder + "\n");

    config.folder = folder.string();
    config.env["REVIEW_GITIGNORE"] = "0";
    const ChildResult withoutGit = runReviewer(config);
    EXPECT_EQ(withoutGit.exitStatus, 0);
    EXPECT_EQ(withoutGit.err, "");
    // The two runs before sent nothing, so this one request belongs to the run without git's
    // rules.
    EXPECT_EQ(model.requestCount(), 1u);
}

TEST(Walk, AnUnusableSettingEndsTheRunBeforeAnythingIsSent) {
    Workspace project;
    project.write("main.cpp", "int main() { return 0; }\n");
    loopback::Server model(reviewingHandler());
    // The values lie just outside the accepted ranges: 0 is one below the least byte limit,
    // 10000001 one above the greatest, and 2 one above the 0-or-1 switch.
    const std::pair<std::string, std::string> refused[] = {
        {"REVIEW_MAX_BYTES", "0"},
        {"REVIEW_MAX_BYTES", "10000001"},
        {"REVIEW_GITIGNORE", "2"},
    };
    for (const auto& [name, value] : refused) {
        SCOPED_TRACE(name + "=" + value);
        RunConfig config = project.config(model);
        config.env = {{name, value}};
        const ChildResult run = runReviewer(config);
        EXPECT_EQ(run.exitStatus, 1);
        // Not even the opening line is printed, so the settings are checked before the run begins
        // its output.
        EXPECT_EQ(run.out, "");
        const std::string range = name == "REVIEW_GITIGNORE" ? "0 to 1" : "1 to 10000000";
        EXPECT_EQ(run.err, "Invalid " + name + ": '" + value + "' (expected an integer from " +
                               range + ")\n");
    }
    EXPECT_EQ(model.requestCount(), 0u);
    EXPECT_FALSE(readReport(project.folder()));
}

TEST(Walk, TheLargestLimitStillReadsNoMoreThanItPlusOneByte) {
    // The 1 is made an off_t before the shift, so the shift is done in the type that ftruncate
    // takes.
    constexpr off_t kGiB = off_t{1} << 30;
    loopback::Server model(reviewingHandler());
    // Returns the peak memory of one run. Each call has its own workspace and so an empty cache,
    // which makes both runs do the same work for small.cpp. `hugePath` is written only with
    // `withHugeFile`, so the other call may pass null.
    const auto runWith = [&](bool withHugeFile, std::string* hugePath) {
        Workspace project;
        project.write("small.cpp", "int small() { return 3; }\n");
        if (withHugeFile) {
            *hugePath = project.write("huge.cpp", "");
            const loopback::Fd file(::open(hugePath->c_str(), O_WRONLY | O_CLOEXEC));
            EXPECT_TRUE(file);
            // Growing the file this way leaves a hole that reads as zeros, so 1 GiB is there to
            // read without being written first. The checks are EXPECT because ASSERT returns
            // without a value, which this lambda cannot do.
            EXPECT_EQ(::ftruncate(file.get(), kGiB), 0);
        }
        RunConfig config = project.config(model);
        config.env = {{"REVIEW_MAX_BYTES", "10000000"}};
        config.measurePeakRss = true;
        const ChildResult run = runReviewer(config);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        if (withHugeFile) {
            EXPECT_EQ(entryFor(requireReport(project.folder()), *hugePath).at("result"),
                      json({{"error", "File too large for analysis: " + *hugePath}}));
        }
        return run.peakRssKiB;
    };
    std::string huge;
    const long without = runWith(false, nullptr);
    const long with = runWith(true, &huge);
    std::cout << "[ figures  ] peak RSS with REVIEW_MAX_BYTES=10000000, without the 1 GiB file: "
              << without << " KiB, with it: " << with << " KiB\n";
    // The limit plus one byte is some 9.5 MiB; reading the file whole would add 1 GiB.
    EXPECT_LT(with - without, 24 * 1024);
}

}  // namespace
}  // namespace e2e
