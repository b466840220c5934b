// REVIEW_EXCLUDE patterns against paths. Every row is also put to `git check-ignore` in a
// throwaway repository (the patterns as .git/info/exclude, the paths made on disk), so the table
// says what git says.

#include "scan/exclude_patterns.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct PatternCase {
    std::vector<std::string> patterns;  // one entry each; joined with "," for REVIEW_EXCLUDE
    std::vector<std::string> excluded;  // paths below the folder; a folder ends with "/"
    std::vector<std::string> kept;
};

// What the walk makes of a path: it is left out when it matches, or when one of the folders
// above it does (the walk never enters those).
bool excludedWhileWalking(const ExcludePatterns& patterns, std::string path) {
    const bool isDirectory = path.ends_with('/');
    if (isDirectory) {
        path.pop_back();
    }
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (patterns.excludes(path.substr(0, slash), true)) {
            return true;
        }
    }
    return patterns.excludes(path, isDirectory);
}

// git writes a path with a backslash, a quote or a control character in C quotes.
std::string unquoted(const std::string& line) {
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') {
        return line;
    }
    std::string text;
    for (std::size_t i = 1; i + 1 < line.size(); ++i) {
        if (line[i] != '\\' || i + 2 >= line.size()) {
            text += line[i];
            continue;
        }
        const char escaped = line[++i];
        text += escaped == 't' ? '\t' : escaped == 'n' ? '\n' : escaped;
    }
    return text;
}

// The paths of `paths` that git ignores with `patterns` as the repository's exclude file.
std::set<std::string> ignoredByGit(const std::vector<std::string>& patterns,
                                   const std::vector<std::string>& paths) {
    const TempDir dir;
    const GitRepo repo(dir.path() / "repo");
    std::string lines;
    for (const std::string& pattern : patterns) {
        lines += pattern + "\n";
    }
    repo.write(".git/info/exclude", lines);
    std::vector<std::string> args = {"check-ignore", "--no-index", "--"};
    for (const std::string& path : paths) {
        if (path.ends_with('/')) {
            fs::create_directories(repo.path() / path);
            args.push_back(path.substr(0, path.size() - 1));
        } else {
            repo.write(path, "x\n");
            args.push_back(path);
        }
    }
    const std::string out = repo.git(args, 1);
    std::set<std::string> ignored;
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        ignored.insert(unquoted(out.substr(start, end - start)));
    }
    return ignored;
}

TEST(ExcludePatterns, TableAgreesWithGit) {
    if (GitRepo::program().empty()) {
        GTEST_SKIP() << "no git command";
    }
    const std::vector<PatternCase> cases = {
        // No "/" inside: the last component, at any depth, folders too.
        {{"*.o"}, {"a.o", "src/deep/b.o", "x.o/", "x.o/inner.c"}, {"a.c", "a.o.c", "src/a.oo"}},
        // A trailing "/": folders only.
        {{"out/"}, {"out/", "out/x.c", "src/out/y.c"}, {"lib/out", "output/z.c"}},
        // A leading or inner "/" anchors at the folder.
        {{"/top.c"}, {"top.c"}, {"sub/top.c"}},
        {{"doc/*.txt"}, {"doc/a.txt"}, {"doc/sub/b.txt", "x/doc/a.txt"}},
        {{"/*.c"}, {"a.c"}, {"s/a.c"}},
        // "*" and "?" stop at "/".
        {{"a?c.cpp"}, {"abc.cpp", "sub/a-c.cpp"}, {"ac.cpp", "abbc.cpp"}},
        {{"lib/a?b.c", "lib/x*y.c"},
         {"lib/a-b.c", "lib/xy.c", "lib/x-y.c"},
         {"lib/a/b.c", "lib/x/y.c"}},
        // Bracket expressions: sets, ranges, "!" and "^" negation, "]" first, named classes.
        {{"[abc].c", "[!x-z]1.c", "[^0-9]2.c"},
         {"a.c", "c.c", "w1.c", "b2.c"},
         {"d.c", "y1.c", "x1.c", "52.c"}},
        {{"[]x].c"}, {"].c", "x.c"}, {"y.c"}},
        {{"[[:digit:]]*.c", "[[:upper:]][[:lower:]].h"},
         {"1a.c", "Ab.h"},
         {"a1.c", "ab.h", "AB.h"}},
        // An unclosed bracket or a trailing "\" never matches.
        {{"[ab", "end\\"}, {}, {"[ab", "a", "end\\", "end"}},
        // "**": leading, trailing, inner.
        {{"**/logs"}, {"logs/", "a/b/logs/", "x/logs"}, {"mylogs/", "logsx"}},
        {{"cache/**"}, {"cache/a.c", "cache/x/y.c"}, {"cache/", "a/cache/b.c"}},
        {{"a/**/b.c"}, {"a/b.c", "a/x/b.c", "a/x/y/b.c"}, {"x/a/b.c", "a/xb.c"}},
        // Escapes.
        {{"\\#hash.c", "\\!bang.c", "star\\*.c", "q\\?.c"},
         {"#hash.c", "!bang.c", "star*.c", "q?.c"},
         {"hash.c", "bang.c", "starx.c", "qx.c"}},
        // "!" re-includes; later patterns win.
        {{"*.c", "!keep.c"}, {"a.c", "sub/b.c"}, {"keep.c", "sub/keep.c"}},
        {{"!keep.c", "*.c"}, {"keep.c", "a.c"}, {"a.h"}},
        // A file in an excluded folder cannot be re-included: the folder is not entered.
        {{"gen/", "!gen/keep.c"}, {"gen/", "gen/keep.c", "gen/x.c"}, {}},
        {{"gen/*", "!gen/keep.c"}, {"gen/x.c", "gen/sub/"}, {"gen/keep.c"}},
        // Empty entries are passed over; "#" starts a comment.
        {{"", "", "*.o", "", ""}, {"a.o"}, {"a.c"}},
        {{"#x.c", "y.c"}, {"y.c"}, {"#x.c", "x.c"}},
        // Inner spaces belong to the pattern, trailing ones not escaped do not; an escaped
        // leading one does (a plain one after a comma does not: see below).
        {{"\\ lead.c", "in ner.c", "trail.c  ", "esc.c\\ "},
         {" lead.c", "in ner.c", "trail.c", "esc.c "},
         {"lead.c", "inner.c", "trail.c  ", "esc.c"}},
        // "\," keeps a comma inside a pattern.
        {{"a\\,b.c"}, {"a,b.c"}, {"a", "b.c", "a\\,b.c"}},
        // Letter case counts.
        {{"*.C"}, {"a.C"}, {"a.c"}},
        // Several "*" in one component take the spans they need, and stop at "/".
        {{"*a*a*b"}, {"aab", "xaxayb", "d/aab"}, {"aaaa", "ab", "a/ab"}},
        {{"src/*a*b.c", "x/*/y*z"},
         {"src/aab.c", "src/qaqb.c", "x/k/yz", "x/k/yqz"},
         {"src/ab/b.c", "src/b.c", "x/k/l/yz", "x/yz"}},
        // Several "**", each spanning any number of folders, none included.
        {{"a/**/b/**/c.c"},
         {"a/b/c.c", "a/x/b/y/c.c", "a/b/b/c.c", "a/x/y/b/c.c"},
         {"a/c.c", "a/bc.c", "a/x/b.c"}},
        {{"**/m*n/*.c"}, {"mn/x.c", "a/b/mqn/x.c"}, {"a/mn/b/x.c", "mn.c"}},
        {{"**/**/deep.c", "q/**/**/r.c"},
         {"deep.c", "a/b/deep.c", "q/r.c", "q/1/2/r.c"},
         {"q/xr.c", "deep.cc"}},
        // A literal prefix followed by a wildcard.
        {{"src/gen_*", "tools/v1.?"},
         {"src/gen_a.c", "src/gen_/", "tools/v1.2"},
         {"src/gen", "src/x/gen_a.c", "tools/v1."}},
    };
    for (const PatternCase& c : cases) {
        std::string commaList;
        for (std::size_t i = 0; i < c.patterns.size(); ++i) {
            commaList += (i == 0 ? "" : ",") + c.patterns[i];
        }
        SCOPED_TRACE("REVIEW_EXCLUDE=" + commaList);
        const ExcludePatterns patterns = ExcludePatterns::parse(commaList);
        std::vector<std::string> paths = c.excluded;
        paths.insert(paths.end(), c.kept.begin(), c.kept.end());
        const std::set<std::string> git = ignoredByGit(c.patterns, paths);
        for (const std::string& path : paths) {
            const bool expected =
                std::find(c.excluded.begin(), c.excluded.end(), path) != c.excluded.end();
            std::string bare = path;
            if (bare.ends_with('/')) {
                bare.pop_back();
            }
            EXPECT_EQ(git.contains(bare), expected) << "git disagrees with the table on " << path;
            EXPECT_EQ(excludedWhileWalking(patterns, path), expected) << "path " << path;
        }
    }
}

TEST(ExcludePatterns, BlanksAfterACommaAreNotPartOfThePattern) {
    // As lists are written by hand: "vendor/, external/" names two folders.
    const ExcludePatterns patterns =
        ExcludePatterns::parse(" vendor/, external/,\t third_party/,  \\ lead.c, #note, !keep.c");
    ASSERT_EQ(patterns.size(), 5u);
    const std::vector<std::string> written = {"vendor/", "external/", "third_party/", "\\ lead.c",
                                              "!keep.c"};
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(patterns.written(i), written[i]);
    }
    for (const char* folder : {"vendor", "external", "third_party", "src/external"}) {
        EXPECT_TRUE(patterns.excludes(folder, true)) << folder;
    }
    EXPECT_TRUE(patterns.excludes(" lead.c", false));
    EXPECT_FALSE(patterns.excludes("lead.c", false));
    EXPECT_TRUE(patterns.patternMatches(4, "a/keep.c", false));
    EXPECT_FALSE(patterns.patternMatches(0, "vendor", false)) << "a folder-only pattern";

    // A line of a .gitignore file keeps its leading blanks, as git reads it.
    const ExcludePatterns lines = ExcludePatterns::parseLines(" lead.c\n");
    EXPECT_TRUE(lines.excludes(" lead.c", false));
    EXPECT_FALSE(lines.excludes("lead.c", false));
}

// Patterns that make a matcher which tries every span of every "*" run for ever; git itself
// cannot be asked about them. The answers follow from the patterns' meaning.
TEST(ExcludePatterns, PatternsMadeToBacktrackGiveTheirAnswers) {
    const auto times = [](const std::string& part, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            text += part;
        }
        return text;
    };
    const std::string stars = times("*a", 11) + "*b";
    struct Row {
        std::string pattern;
        std::string path;
        bool isDirectory;
        bool excluded;
    };
    const std::vector<Row> rows = {
        {stars, times("a", 120), false, false},
        {stars, times("a", 120) + "b", false, true},
        {stars, times("a", 10) + "b", false, false},  // one "a" short
        {stars, times("a", 11) + "b", false, true},
        {"x/" + stars, "x/" + times("a", 120), false, false},
        {"x/" + stars, "x/" + times("a", 60) + "/" + times("a", 60) + "b", false, false},
        {"**/" + stars + "/y", times("a/", 40) + times("a", 30) + "b/y", false, true},
        {times("a/**/", 6) + "b", times("a/", 60) + "c", false, false},
        {times("a/**/", 6) + "b", times("a/", 60) + "b", false, true},
        {times("**/", 10) + "z", times("a/", 60) + "z", true, true},
        {times("*[a]", 11) + "*b/", times("a", 120) + "b", true, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ExcludePatterns::parseLines(row.pattern).excludes(row.path, row.isDirectory),
                  row.excluded)
            << row.pattern << " against " << row.path;
    }
}

TEST(ExcludePatterns, EmptyListExcludesNothing) {
    for (const char* list : {"", ",", ",,,", "#comment", "   ", " , \t,"}) {
        const ExcludePatterns patterns = ExcludePatterns::parse(list);
        EXPECT_TRUE(patterns.empty()) << list;
        EXPECT_FALSE(patterns.excludes("a.c", false)) << list;
    }
    EXPECT_FALSE(ExcludePatterns::parse("*.c").empty());
}

}  // namespace
