#include "report/output_file.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string err;
};

Outcome write(const std::string& path, const std::string& text) {
    testing::internal::CaptureStderr();
    Outcome outcome;
    outcome.status = writeOutputFile(path, text, "SARIF log");
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
}

std::size_t entriesIn(const fs::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

TEST(OutputFileTest, ReplacesTheFileWhole) {
    const TempDir dir;
    const fs::path target = dir.write("run.sarif", "old content that is longer");
    const Outcome outcome = write(target.string(), "{}\n");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(readWholeFile(target), "{}\n");
    EXPECT_EQ(entriesIn(dir.path()), 1u);  // no temporary left beside it
}

TEST(OutputFileTest, ARelativePathIsTakenFromTheWorkingDirectory) {
    const TempDir dir;
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    const Outcome outcome = write("summary.md", "# x\n");
    fs::current_path(previous);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(readWholeFile(dir.path() / "summary.md"), "# x\n");
}

TEST(OutputFileTest, AFailureNamesTheFileOnOneLineAndKeepsTheOldOne) {
    const TempDir dir;
    const fs::path folderTarget = dir.path() / "taken";
    fs::create_directory(folderTarget);
    dir.write("taken/inside", "x");
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {(dir.path() / "missing" / "run.sarif").string(), "No such file or directory"},
        {folderTarget.string(), "Is a directory"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = write(c.path, "{}\n");
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "Failed to write SARIF log '" + c.path + "': " + c.reason + "\n");
    }
    EXPECT_TRUE(fs::is_directory(folderTarget));
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

}  // namespace
