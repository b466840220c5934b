// The change set against real repositories made with the git command: the files it holds and
// the lines it counts must be what git itself says of the same diff.

#include "scan/change_set.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Paths = std::set<std::string>;
using Lines = std::set<long>;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::string numbered(const std::string& name, int count) {
    std::string text;
    for (int line = 1; line <= count; ++line) {
        text += "int " + name + "_" + std::to_string(line) + " = " + std::to_string(line) + ";\n";
    }
    return text;
}

// A project below "proj" with every kind of change, on a branch "feature" made off "main" while
// main moved on, so that the merge base is not main's tip:
//   edit.cpp       edited in three places, committed on the branch
//   renamed.cpp    renamed from old_name.cpp with one line edited
//   mode.cpp       made executable
//   gone.cpp       deleted
//   staged.cpp     changed in the index only
//   dirty.cpp      changed in the work tree only
//   new.cpp        untracked; sub/deep/new.php untracked in a new folder
//   tracked.gen.cpp tracked although ignored, then changed; build.gen.cpp ignored and untracked
//   main_only.cpp  changed on main only: not part of the change
//   ../other.cpp   changed outside the folder
class ChangeSetTest : public testing::Test {
  protected:
    ChangeSetTest() : repo(tree.path() / "repo") {
        const std::vector<std::string> names = {"edit",   "old_name", "mode",      "gone",
                                                "staged", "dirty",    "main_only", "keep"};
        std::vector<std::string> committed = {"other.cpp", ".gitignore", "proj/tracked.gen.cpp"};
        for (const std::string& name : names) {
            repo.write("proj/" + name + ".cpp", numbered(name, 40));
            committed.push_back("proj/" + name + ".cpp");
        }
        repo.write("other.cpp", numbered("other", 5));
        repo.write(".gitignore", "*.gen.cpp\n");
        repo.write("proj/tracked.gen.cpp", numbered("gen", 5));
        repo.commit(committed);
        repo.git({"branch", "feature"});
        repo.write("proj/main_only.cpp", numbered("main_only", 41));
        repo.commit({"proj/main_only.cpp"});
        repo.git({"checkout", "-q", "feature"});

        std::string edited = numbered("edit", 40);
        edited.replace(edited.find("int edit_3 "), 0, "// new third line\n");
        edited.replace(edited.find("int edit_20 "), std::string("int edit_20 = 20;\n").size(),
                       "int edit_20 = 2000;\n");
        edited += "int edit_41 = 41;\n";
        repo.write("proj/edit.cpp", edited);
        repo.git({"mv", "proj/old_name.cpp", "proj/renamed.cpp"});
        std::string renamed = numbered("old_name", 40);
        renamed.replace(renamed.find("int old_name_10 "), 0, "// moved\n");
        repo.write("proj/renamed.cpp", renamed);
        repo.git({"update-index", "--chmod=+x", "proj/mode.cpp"});
        fs::permissions(repo.path() / "proj/mode.cpp", fs::perms::owner_exec,
                        fs::perm_options::add);
        repo.git({"rm", "-q", "proj/gone.cpp"});
        repo.commit({"proj/edit.cpp", "proj/renamed.cpp"});

        repo.write("proj/staged.cpp", "// staged\n" + numbered("staged", 40));
        repo.git({"add", "proj/staged.cpp"});
        repo.write("proj/dirty.cpp", numbered("dirty", 39));
        repo.write("proj/tracked.gen.cpp", numbered("gen", 6));
        repo.write("proj/build.gen.cpp", numbered("build", 3));
        repo.write("proj/new.cpp", numbered("fresh", 7));
        repo.write("proj/sub/deep/new.php", "<?php\necho 1;\n");
        repo.write("other.cpp", numbered("other", 6));
        mergeBase = linesOf(repo.git({"merge-base", "main", "HEAD"})).at(0);
    }

    // What git names as changed below `folder` ("" for the top): the diff from the merge base
    // with renames, plus the untracked files it does not ignore.
    Paths changedByGit(const std::string& folder) const {
        return repo.changedSince(folder, mergeBase);
    }

    // The new side's lines of each file's hunks in `git diff -U<context>` from the merge base:
    // with no context the added lines, with 3 the lines within the hunks.
    std::map<std::string, Lines> hunkLinesByGit(int context) const {
        return repo.hunkLinesSince("proj", mergeBase, context);
    }

    TempDir tree;
    GitRepo repo;
    std::string mergeBase;
};

TEST_F(ChangeSetTest, HoldsWhatGitNamesAsChangedBelowTheFolder) {
    const Paths expected = {"edit.cpp",  "renamed.cpp", "mode.cpp",         "staged.cpp",
                            "dirty.cpp", "new.cpp",     "sub/deep/new.php", "tracked.gen.cpp"};
    ASSERT_EQ(changedByGit("proj"), expected) << "the fixture is not what git makes of it";

    const ChangeSet changes = ChangeSet::compute(repo.path() / "proj", "main");

    EXPECT_EQ(changes.revision(), "main");
    EXPECT_EQ(changes.mergeBase(), mergeBase);
    EXPECT_EQ(changes.size(), expected.size());
    for (const std::string& path : expected) {
        EXPECT_TRUE(changes.changed(path)) << path;
    }
    EXPECT_TRUE(changes.changed("/edit.cpp")) << "the walk's paths start with a slash";
    for (const char* path : {"gone.cpp", "old_name.cpp", "main_only.cpp", "keep.cpp",
                             "build.gen.cpp", "../other.cpp", "other.cpp"}) {
        EXPECT_FALSE(changes.changed(path)) << path;
    }
    EXPECT_TRUE(changes.holdsChanges(""));
    EXPECT_TRUE(changes.holdsChanges("/sub"));
    EXPECT_TRUE(changes.holdsChanges("sub/deep/"));
    EXPECT_FALSE(changes.holdsChanges("sub/deep/new.php"));
    EXPECT_FALSE(changes.holdsChanges("unchanged"));
}

TEST_F(ChangeSetTest, FromTheTopOfTheWorkTreeTheChangeOutsideTheFolderIsThere) {
    const ChangeSet changes = ChangeSet::compute(repo.path(), "main");

    const Paths expected = changedByGit("");
    EXPECT_EQ(changes.size(), expected.size());
    for (const std::string& path : expected) {
        EXPECT_TRUE(changes.changed(path)) << path;
    }
    EXPECT_TRUE(changes.changed("other.cpp"));
    EXPECT_TRUE(changes.changed("proj/renamed.cpp"));
}

TEST_F(ChangeSetTest, CountsTheLinesGitShowsForEachMode) {
    const ChangeSet changes = ChangeSet::compute(repo.path() / "proj", "main");
    const std::map<std::string, Lines> added = hunkLinesByGit(0);
    const std::map<std::string, Lines> context = hunkLinesByGit(3);
    ASSERT_EQ(added.at("edit.cpp"), (Lines{3, 21, 42})) << "the fixture is not what git makes";
    ASSERT_EQ(added.at("renamed.cpp"), (Lines{10}));

    // Tracked files: what git's hunks say, line by line. New files: every line.
    for (const std::string file : {"edit.cpp", "renamed.cpp", "mode.cpp", "staged.cpp", "dirty.cpp",
                                   "tracked.gen.cpp", "new.cpp", "keep.cpp"}) {
        SCOPED_TRACE(file);
        const bool isNew = file == "new.cpp";
        const bool isChanged = file != "keep.cpp";
        for (long line = 1; line <= 45; ++line) {
            const bool onAdded = isNew || (added.contains(file) && added.at(file).contains(line));
            const bool inHunk =
                isNew || (context.contains(file) && context.at(file).contains(line));
            EXPECT_EQ(changes.counts(file, line, FilterMode::Added), onAdded) << line;
            EXPECT_EQ(changes.counts(file, line, FilterMode::DiffContext), inHunk) << line;
            EXPECT_EQ(changes.counts(file, line, FilterMode::File), isChanged) << line;
            EXPECT_TRUE(changes.counts(file, line, FilterMode::NoFilter)) << line;
        }
        // An issue without a usable line.
        EXPECT_FALSE(changes.counts(file, std::nullopt, FilterMode::Added));
        EXPECT_FALSE(changes.counts(file, std::nullopt, FilterMode::DiffContext));
        EXPECT_EQ(changes.counts(file, std::nullopt, FilterMode::File), isChanged);
        EXPECT_TRUE(changes.counts(file, std::nullopt, FilterMode::NoFilter));
    }
    EXPECT_FALSE(changes.counts("mode.cpp", 1, FilterMode::Added)) << "a mode change adds no line";
}

TEST_F(ChangeSetTest, RefusesWhatItCannotCompare) {
    TempDir outside;
    const std::string unrelated = "orphan";
    repo.git({"checkout", "-q", "--orphan", unrelated});
    repo.git({"commit", "-q", "-m", "unrelated"});
    const struct {
        fs::path folder;
        std::string revision;
        std::string line;
    } cases[] = {
        {repo.path(), "no-such-branch", "REVIEW_BASE=no-such-branch: the revision does not"},
        {outside.path(), "main",
         "REVIEW_BASE=main: the folder " + outside.str() + " lies in no git work tree"},
        {repo.path() / ".git", "main", "REVIEW_BASE=main: the folder"},
        {repo.path(), "main", "REVIEW_BASE=main: the revision and HEAD have no common ancestor"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.revision + " in " + each.folder.string());
        try {
            ChangeSet::compute(each.folder, each.revision);
            ADD_FAILURE() << "no error";
        } catch (const ChangeSetError& error) {
            const std::string what = error.what();
            EXPECT_TRUE(what.starts_with(each.line)) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}

TEST_F(ChangeSetTest, AShallowCloneIsToldToFetchTheHistory) {
    GitRepo clone(tree.path() / "unused");
    const fs::path shallow = tree.path() / "shallow";
    clone.git({"clone", "-q", "--depth", "1", "--no-single-branch", "-b", "feature",
               "file://" + repo.path().string(), shallow.string()});
    for (const std::string revision : {"origin/main", "HEAD~1"}) {
        SCOPED_TRACE(revision);
        try {
            ChangeSet::compute(shallow, revision);
            ADD_FAILURE() << "no error";
        } catch (const ChangeSetError& error) {
            const std::string what = error.what();
            EXPECT_TRUE(what.starts_with("REVIEW_BASE=" + revision + ": ")) << what;
            EXPECT_NE(what.find("git fetch --unshallow"), std::string::npos) << what;
        }
    }

    // Deep enough to hold the merge base, a shallow clone compares as a full one.
    const fs::path deeper = tree.path() / "deeper";
    clone.git({"clone", "-q", "--depth", "2", "--no-single-branch", "-b", "feature",
               "file://" + repo.path().string(), deeper.string()});
    ASSERT_TRUE(fs::exists(deeper / ".git" / "shallow"));
    const ChangeSet changes = ChangeSet::compute(deeper / "proj", "origin/main");
    EXPECT_EQ(changes.mergeBase(), mergeBase);
    EXPECT_TRUE(changes.changed("renamed.cpp"));
    EXPECT_FALSE(changes.changed("main_only.cpp"));
}

}  // namespace
