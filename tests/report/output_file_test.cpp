/*
 * Checks how output files are written: a regular file is replaced whole, a FIFO receives the
 * pieces directly, and a target that cannot be written gives status 1 and one line on standard
 * error. Most tests go through the local `write`, which returns both the status and the captured
 * message. They then look at the folder too, because a temporary or half-made file left there
 * would show up as an extra entry.
 */
#include "report/output_file.h"

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string err;
};

// The capture has to begin before the call and is ended by fetching the text. Only one can be
// active at a time, so calls must not be nested.
Outcome write(const std::string& path, const std::string& text) {
    testing::internal::CaptureStderr();
    Outcome outcome;
    outcome.status = exitCode(writeOutputFile(path, text, "SARIF log"));
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
}

// Counts the entries of the folder itself, not those of folders inside it.
std::size_t entriesIn(const fs::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

TEST(OutputFileTest, ReplacesTheFileWhole) {
    const TempDir dir;
    // The old content is longer than the new, so writing over it in place would leave a tail
    // behind.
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
    // Restored before the checks and before `dir` goes away, so later tests do not run in a
    // removed folder.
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
    // Only "taken" is there: the folder "missing" was not created for the first case.
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(OutputFileTest, PiecesGoStraightIntoAFifoAndLinksLeadToWhatTheyName) {
    const TempDir dir;
    const fs::path fifo = dir.path() / "out.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader comes first, because opening a FIFO for writing waits until someone reads.
    // O_NONBLOCK lets this open return without a writer.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    {
        OutputFile file(fifo.string());
        file.write("first ");
        file.write("second");
        file.commit();
    }
    char received[64] = {};
    // 6 bytes of "first " and 6 of "second". The buffer starts zeroed, so the text read ends in a
    // null.
    EXPECT_EQ(::read(reader, received, sizeof received), 12);
    EXPECT_EQ(std::string(received), "first second");
    ::close(reader);
    // Still a FIFO, so the target was written into and not replaced by a regular file.
    EXPECT_TRUE(fs::is_fifo(fifo));

    // A loop of links is refused like the kernel refuses it; nothing is created.
    fs::create_symlink("loop-b", dir.path() / "loop-a");
    fs::create_symlink("loop-a", dir.path() / "loop-b");
    const std::string loop = (dir.path() / "loop-a").string();
    const Outcome outcome = write(loop, "x");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err,
              "Failed to write SARIF log '" + loop + "': Too many levels of symbolic links\n");
    // The FIFO and the two links.
    EXPECT_EQ(entriesIn(dir.path()), 3u);
}

}  // namespace
