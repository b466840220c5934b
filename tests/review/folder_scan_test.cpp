/*
 * Runs the analyzer over small folder trees and checks which files it picks, under which paths it
 * reports them and which events it emits. The model's address is a closed port, so a picked file
 * ends in an "API Error: " result, which proves that it got past the filters without needing a
 * network. The fixture's scan() gathers report, exception, output and events into one Scan, and
 * the free helpers compare that with the expected lists. The last tests call the analyzer's file
 * reading and JSON extraction directly.
 */
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ai/ai_client.h"
#include "cache/analysis_cache.h"
#include "review/code_analyzer.h"
#include "support/loopback_server.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"
#include "support/unprivileged_child.h"
#include "support/working_directory.h"

namespace fs = std::filesystem;

namespace {

// Everything one scan left behind, so that a test can check a failure and its silence together.
struct Scan {
    json report;        // null when the scan threw
    std::string error;  // what() of the exception the scan threw
    std::string out;
    std::string err;
    std::vector<std::string> events;
};

// Sorted, because directory iteration has no specified order; compare the result with joined(),
// which sorts too.
std::vector<std::string> filesOf(const json& report) {
    std::vector<std::string> files;
    for (const json& entry : report) {
        files.push_back(entry.at("file").get<std::string>());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The folder must bring its own trailing slash, as nothing is put between the two halves. Sorting
// comes after the prefixing, so the order is that of the full paths.
std::vector<std::string> joined(const std::string& folder, std::vector<std::string> relatives) {
    for (std::string& relative : relatives) {
        relative = folder + relative;
    }
    std::sort(relatives.begin(), relatives.end());
    return relatives;
}

// For "a\nb\n" the finds at 1 and 3 yield "a" and "b" and leave start at 4, the size of the text.
// An empty text gives no lines. A tail without a line feed is left out of the result and fails the
// check below.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "output does not end with a line feed: " << text;
    return lines;
}

// The scan's events for `report`: the scan, each file started and finished (its request
// refused, as the model is out of reach) in walk order, the end-of-scan `notes`, the end; and
// nothing printed.
void expectEvents(const Scan& scan, const std::string& folder,
                  const std::vector<std::string>& notes = {}) {
    EXPECT_EQ(scan.out, "");
    const std::vector<std::string>& events = scan.events;
    // Two files and one note make 2 + 4 + 1 = 7 events: the scan at 0, the files at 1 to 4, the
    // note at 5, the end at 6. The check has to be fatal, because the indexing below relies on
    // this size.
    ASSERT_EQ(events.size(), 2 + 2 * scan.report.size() + notes.size())
        << testing::PrintToString(events);
    EXPECT_EQ(events.front(), "scan " + folder);
    // Goes through the report unsorted, so its entries must stand in the order in which the files
    // were started.
    for (std::size_t i = 0; i < scan.report.size(); ++i) {
        const std::string file = scan.report[i].at("file").get<std::string>();
        EXPECT_EQ(events[1 + 2 * i], "start " + file);
        EXPECT_TRUE(events[2 + 2 * i].starts_with("finish " + file + " failed API Error: "))
            << events[2 + 2 * i];
    }
    for (std::size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(events[1 + 2 * scan.report.size() + i], "note " + notes[i]);
    }
    EXPECT_EQ(events.back(), "took");
}

// The options keep only a pointer, so the recorder has to outlive the analyzer that is built from
// them.
AnalyzerOptions withEvents(RecordedEvents& events) {
    AnalyzerOptions options;
    options.events = &events;
    return options;
}

// Shared by the folder tests and the helper tests, which use it under two aliases so that they
// show up as separate suites.
class AnalyzerTest : public testing::Test {
  protected:
    AnalyzerTest()
        : ai("test-key", closedPort.url("/v1/")),
          cache((cacheDir.path() / "cache.db").string()),
          analyzer(ai, cache, "test-model", withEvents(events)) {}

    // The folder under review; `tree` also holds what lies beside it.
    fs::path project() const { return tree.path() / "proj"; }
    std::string projectString() const { return project().string(); }

    void addFiles(const std::vector<std::string>& relatives) const {
        for (const std::string& relative : relatives) {
            tree.write("proj/" + relative, "int answer = 42;\n");
        }
    }

    // Catches what the analyzer throws, so that both captures are ended on either path; GoogleTest
    // does not allow a second capture of a stream while one is running. After a throw the report
    // stays null, which tells it from the empty array of a folder without sources. The events are
    // cleared first because one test may scan several times.
    Scan scan(const std::string& folder) {
        Scan result;
        events.clear();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
            result.report = analyzer.analyzeFolder(folder);
        } catch (const std::exception& error) {
            result.error = error.what();
        }
        result.out = testing::internal::GetCapturedStdout();
        result.err = testing::internal::GetCapturedStderr();
        result.events = events.lines();
        return result;
    }

    // The order of these members matters: the analyzer takes references or pointers to ai, cache
    // and events, so it is built last and destroyed first. The directories and the port come
    // before the members whose initialisers use them.
    TempDir tree;
    TempDir cacheDir;
    const loopback::ClosedPort closedPort;  // every review request fails at once
    AiClient ai;
    AnalysisCache cache;
    RecordedEvents events;
    CodeAnalyzer analyzer;
};

using FolderScan = AnalyzerTest;

// The filters go by more than whole folder names: "rebuild/" and "src/prebuild/" are skipped like
// "build/", and "x.git.cpp" is skipped though it is a file. Case counts for folders, so "Build/"
// is reviewed, but not for extensions, so "Main.CPP" is too. "src/.cpp" is no source, since a name
// that only starts with a dot has no extension.
TEST_F(FolderScan, SkipsBuildAndVersionControlFoldersAndPassesOverOtherFiles) {
    addFiles({// reviewed
              "build.cpp", "Build/f.cpp", "src/Main.CPP", "include/util.h", "Program.cs",
              "web/index.php", "scripts/init.lua", "addons/admin/init.lua",
              // below build and version-control folders
              "cmake-build-debug/a.cpp", "cmake-build-release/sub/b.cpp", ".git/hooks/c.cpp",
              ".github/workflows/d.cpp", "x.git.cpp", "build/e.cpp", "build/deep/f.cpp",
              "rebuild/g.cpp", "src/prebuild/h.cpp",
              // not sources
              "notes.txt", "a.hh", "Makefile", "src/.cpp"});
    const std::string folder = projectString();

    const Scan result = scan(folder);

    ASSERT_EQ(result.error, "");
    EXPECT_EQ(filesOf(result.report),
              joined(folder + "/",
                     {"build.cpp", "Build/f.cpp", "src/Main.CPP", "include/util.h", "Program.cs",
                      "web/index.php", "scripts/init.lua", "addons/admin/init.lua"}));
    // The path can decide the language as well as the extension: init.lua is 3 below scripts but 4
    // below addons/admin.
    const std::map<std::string, int> languages = {
        {"build.cpp", 0},        {"Build/f.cpp", 0},          {"src/Main.CPP", 0},
        {"include/util.h", 0},   {"Program.cs", 1},           {"web/index.php", 2},
        {"scripts/init.lua", 3}, {"addons/admin/init.lua", 4}};
    for (const json& entry : result.report) {
        const std::string file = entry.at("file").get<std::string>();
        EXPECT_EQ(entry.size(), 3u) << entry.dump();
        ASSERT_TRUE(entry.at("language").is_number_integer()) << entry.dump();
        // The + 1 drops the slash after the folder, leaving the relative path that is the key of
        // the map.
        EXPECT_EQ(entry["language"].get<int>(), languages.at(file.substr(folder.size() + 1)))
            << file;
        // Every file reached the model client, whose refusal is the file's result.
        const json& fileResult = entry.at("result");
        ASSERT_TRUE(fileResult.is_object()) << entry.dump();
        EXPECT_EQ(fileResult.size(), 1u) << entry.dump();
        EXPECT_TRUE(fileResult.value("error", "").starts_with("API Error: ")) << entry.dump();
    }
    expectEvents(result, folder);
    EXPECT_EQ(result.err, "");
}

// A link to a file inside is reported under its own path, so real/a.cpp turns up four times under
// four names. The linked directory is not entered, and the dangling link is passed over without a
// message.
TEST_F(FolderScan, AnalysesSymbolicLinksToFilesInsideTheFolderOnly) {
    addFiles({"real/a.cpp"});
    // "proj-secrets" begins with "proj", so comparing the paths as plain text would wrongly take
    // this file for one inside the folder.
    tree.write("proj-secrets/id_rsa.h", "PRIVATE KEY");
    const fs::path p = project();
    fs::create_symlink("real/a.cpp", p / "link.cpp");
    fs::create_symlink(p / "real/a.cpp", p / "absolute.h");
    fs::create_symlink("link.cpp", p / "chain.cpp");
    fs::create_symlink("real", p / "dirlink");
    fs::create_symlink("missing.cpp", p / "dangling.cpp");
    // Outside: a sibling whose name starts with the folder's own, reached both ways.
    fs::create_symlink(tree.path() / "proj-secrets/id_rsa.h", p / "secret.h");
    fs::create_symlink("../proj-secrets/id_rsa.h", p / "escape.cpp");
    fs::create_symlink(tree.path() / "proj-secrets/id_rsa.h", p / "secret.txt");
    // The folder itself named through a link to it.
    fs::create_directory_symlink("proj", tree.path() / "alias");

    // Through the alias, absolute.h still points to a path below proj, so inside and outside have
    // to be judged on resolved paths, while the reported paths keep the alias.
    for (const std::string& folder : {p.string(), (tree.path() / "alias").string()}) {
        SCOPED_TRACE(folder);
        const Scan result = scan(folder);

        ASSERT_EQ(result.error, "");
        EXPECT_EQ(filesOf(result.report),
                  joined(folder + "/", {"absolute.h", "chain.cpp", "link.cpp", "real/a.cpp"}));
        expectEvents(result, folder);
        std::vector<std::string> errLines = linesOf(result.err);
        std::sort(errLines.begin(), errLines.end());
        // One line for each source-named link that leads outside. secret.txt leads there too but
        // gets none, as its name is no source. After sorting, escape.cpp comes before secret.h.
        ASSERT_EQ(errLines.size(), 2u) << result.err;
        EXPECT_NE(errLines[0].find(folder + "/escape.cpp"), std::string::npos) << errLines[0];
        EXPECT_NE(errLines[1].find(folder + "/secret.h"), std::string::npos) << errLines[1];
        // The target's text must not reach the report by any route.
        EXPECT_EQ(result.report.dump().find("PRIVATE"), std::string::npos);
    }
}

struct FolderArgument {
    std::string workingDirectory;  // below the tree
    std::string folder;            // as given to the scan; "@" stands for the project's path
    std::string filePrefix;        // what every "file" value starts with
};

// The argument is neither made absolute nor normalised: ".." scanned from proj/src gives
// "../src/util.h". A missing slash is added and a given one is not doubled, so "proj" and "proj/"
// both give "proj/main.cpp".
TEST_F(FolderScan, FilePathsStartWithTheFolderArgumentAsGiven) {
    addFiles({"main.cpp", "src/util.h"});
    const std::string p = projectString();
    const std::vector<FolderArgument> cases = {
        {"proj", ".", "./"},       {"proj", "./", "./"},  {"proj", "@", p + "/"},
        {"proj", "@/", p + "/"},   {"", "proj", "proj/"}, {"", "proj/", "proj/"},
        {"proj/src", "..", "../"},
    };
    for (const FolderArgument& c : cases) {
        // "@/" becomes the project's path plus "/", as the part after the "@" is kept.
        const std::string folder = c.folder.starts_with("@") ? p + c.folder.substr(1) : c.folder;
        SCOPED_TRACE("folder \"" + folder + "\" in \"" + c.workingDirectory + "\"");
        const WorkingDirectory cwd(tree.path() / c.workingDirectory);

        const Scan result = scan(folder);

        ASSERT_EQ(result.error, "");
        EXPECT_EQ(filesOf(result.report), joined(c.filePrefix, {"main.cpp", "src/util.h"}));
        expectEvents(result, folder);
    }
}

TEST_F(FolderScan, ReviewsAFolderWhosePathHasSkippedNamesButStillSkipsThemInside) {
    // Each of the three names would be skipped inside a scanned folder, the middle one because it
    // contains ".git". The filters must therefore look only at the part of a path below the folder
    // argument.
    const std::string below = "build/user.github.io/cmake-build-x";
    const fs::path root = tree.path() / below;
    for (const char* relative : {"main.cpp", "src/e.cpp", "build/a.cpp", ".git/b.cpp",
                                 "cmake-build-debug/c.cpp", "rebuild/d.cpp", ".github/f.cpp"}) {
        tree.write(below + "/" + relative, "int x;\n");
    }
    // Needed for the two relative forms of the folder, which start at the tree.
    const WorkingDirectory cwd(tree.path());
    for (const std::string& folder : {root.string(), root.string() + "/", below, below + "/"}) {
        SCOPED_TRACE(folder);
        const Scan result = scan(folder);

        ASSERT_EQ(result.error, "");
        const std::string prefix = folder.ends_with("/") ? folder : folder + "/";
        EXPECT_EQ(filesOf(result.report), joined(prefix, {"main.cpp", "src/e.cpp"}));
        expectEvents(result, folder);
    }
}

// The check comes before the first event, so not even the "scan" line is recorded. The dangling
// link covers a name that exists while its target does not, and the empty string must be refused
// rather than read as the current directory.
TEST_F(FolderScan, RejectsAMissingFolderOrAFileBeforeScanning) {
    addFiles({"main.cpp"});
    fs::create_symlink("nowhere", project() / "dangling");
    for (const std::string& folder : {projectString() + "/missing", projectString() + "/main.cpp",
                                      projectString() + "/dangling", std::string("")}) {
        SCOPED_TRACE(folder);
        const Scan result = scan(folder);

        EXPECT_EQ(result.error, "Invalid folder path: " + folder);
        EXPECT_TRUE(result.report.is_null());
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.events.empty()) << testing::PrintToString(result.events);
    }
}

TEST_F(FolderScan, FolderWithoutSourcesGivesAnEmptyReportAndBothLines) {
    // No file has been written yet, so the folder does not exist; without this the scan would
    // throw "Invalid folder path: " instead.
    fs::create_directories(project());
    const Scan empty = scan(projectString());
    ASSERT_EQ(empty.error, "");
    EXPECT_EQ(empty.report, json::array());
    expectEvents(empty, projectString(), {"No source file to review in " + projectString()});

    // Now the folder has files, but each is either no source or below a skipped folder; the
    // outcome must be the same as for an empty one.
    addFiles({"notes.txt", "a.hh", "build/x.cpp", ".git/y.cpp"});
    const Scan noSources = scan(projectString());
    ASSERT_EQ(noSources.error, "");
    EXPECT_EQ(noSources.report, json::array());
    expectEvents(noSources, projectString(), {"No source file to review in " + projectString()});
}

// A folder that cannot be read must not be left out silently, as the report would then look
// complete. The scan runs as an unprivileged user because root may read a directory whatever its
// permission bits say.
TEST_F(FolderScan, UnreadableSubdirectoryStopsTheScanWithTheFileSystemError) {
    addFiles({"notes.txt", "locked/a.cpp"});
    const fs::path p = project();
    // Reachable for the unprivileged child, except for the one locked folder.
    fs::permissions(tree.path(), fs::perms(0755));
    fs::permissions(p, fs::perms(0755));
    fs::permissions(p / "locked", fs::perms::none);

    // The body hands its findings over through the exit code and the two streams, which are
    // compared below: 0 means that the expected exception came, 1 that the scan went through.
    const UnprivilegedResult child = runUnprivileged([&]() -> int {
        // If a folder further up shuts the user out, the scan would fail for a reason unrelated to
        // the locked folder, so the test is skipped instead.
        if (access(p.c_str(), R_OK | X_OK) != 0) {
            std::cerr << p << " is not reachable for the unprivileged user\n";
            return kUnprivilegedSkip;
        }
        try {
            analyzer.analyzeFolder(p.string());
        } catch (const fs::filesystem_error& error) {
            std::cerr << "filesystem_error " << error.code().value() << "\n";
            for (const std::string& line : events.lines()) {
                std::cout << line << "\n";
            }
            return 0;
        }
        std::cerr << "the scan ended without an error\n";
        return 1;
    });

    if (child.skipped) {
        GTEST_SKIP() << child.skipReason;
    }
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.err, "filesystem_error " + std::to_string(EACCES) + "\n");
    // The scan was announced, but no file was started and no end was recorded.
    EXPECT_EQ(child.out, "scan " + p.string() + "\n");
}

using AnalyzerHelpers = AnalyzerTest;

TEST_F(AnalyzerHelpers, ReadFileReturnsTheBytesUpToTheCapOrNothing) {
    // The literal is split because "\0789" would be read as the octal escape \07 followed by "89".
    // The length is given because the text would otherwise end at the NUL: 4 digits, CR, LF, NUL
    // and 3 digits make 10.
    const std::string content(
        "0123\r\n\0"
        "789",
        10);
    const std::string path = tree.write("f.cpp", content).string();
    const std::string empty = tree.write("empty.cpp", "").string();

    EXPECT_EQ(analyzer.readFile(path), content);
    // Caps of 10 and 11 both return all 10 bytes, so a cap that is just reached cuts nothing off.
    EXPECT_EQ(analyzer.readFile(path, 10), content);
    EXPECT_EQ(analyzer.readFile(path, 11), content);
    EXPECT_EQ(analyzer.readFile(path, 4), "0123");
    EXPECT_EQ(analyzer.readFile(path, 0), "");
    EXPECT_EQ(analyzer.readFile(empty), "");
    // A missing file and a directory give the same empty string as an empty file, so a caller
    // cannot tell them apart by the result.
    EXPECT_EQ(analyzer.readFile(tree.str() + "/missing.cpp"), "");
    EXPECT_EQ(analyzer.readFile(tree.str()), "");
}

// The cut does not match braces or check the JSON: two objects with words between them come back
// as one stretch. Unless both kinds of brace occur, the text is returned unchanged.
TEST_F(AnalyzerHelpers, ExtractJsonCutsFromTheFirstOpeningToTheLastClosingBrace) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {R"({"a":1})", R"({"a":1})"},
        {R"(Here it is: {"a":{"b":2}} Hope that helps.)", R"({"a":{"b":2}})"},
        {"```json\n{\"summary\": \"ok\"}\n```", "{\"summary\": \"ok\"}"},
        {R"({"a":1} and {"b":2})", R"({"a":1} and {"b":2})"},
        {"no braces at all", "no braces at all"},
        {"null", "null"},
        {"[1, 2]", "[1, 2]"},
        {"only { opening", "only { opening"},
        {"only } closing", "only } closing"},
        // The last "}" before the first "{": nothing when adjacent, else the rest from "{".
        {"x}{y", ""},
        {"a } b { c", "{ c"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(analyzer.extractJson(text), expected) << "text: " << text;
    }
}

}  // namespace
