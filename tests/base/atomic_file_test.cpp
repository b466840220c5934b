#include "base/atomic_file.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Until the commit, the file being written has no name in the folder, so a process killed
// meanwhile leaves nothing behind; without a commit the target keeps its content.
TEST(AtomicFile, TheTemporaryHasNoNameUntilTheCommit) {
    const TempDir dir;
    const std::string target = (dir.path() / "report.json").string();
    dir.write("report.json", "old");
    {
        AtomicFile file(target);
        file.write("abandoned");
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"report.json"});
    }
    EXPECT_EQ(readWholeFile(target), "old");
    {
        AtomicFile file(target);
        file.write("new");
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"report.json"});
        file.commit();
    }
    EXPECT_EQ(readWholeFile(target), "new");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"report.json"});
    // The usual permissions of a new file, as without the temporary.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(static_cast<mode_t>(fs::status(target).permissions()), 0666 & ~mask);
}

// Where the file system has no unnamed files, temporaries have a name and a lock: one that a
// killed run left (unlocked, not written for a while) goes; one a live run holds, or one just
// made, stays, and so does any other name.
TEST(AtomicFile, LocksNamedTemporariesAndRemovesTheStaleOnes) {
    const TempDir dir;
    const std::string target = (dir.path() / "report.json").string();
    const auto age = [](const fs::path& path, std::chrono::seconds by) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - by);
    };
    const fs::path stale = dir.write("report.json.tmp-lock-a1b2c3", "killed");
    const fs::path held = dir.write("report.json.tmp-lock-d4e5f6", "live");
    const fs::path fresh = dir.write("report.json.tmp-lock-g7h8i9", "just made");
    const fs::path other = dir.write("report.json.tmp-lock-toolong", "not ours");
    const fs::path otherTarget = dir.write("summary.md.tmp-lock-j1k2l3", "not ours");
    for (const fs::path& path : {stale, held, other, otherTarget}) {
        age(path, std::chrono::minutes(5));
    }
    const int live = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(flock(live, LOCK_EX | LOCK_NB), 0);
    {
        AtomicFile file(target);
        file.write("new");
        file.commit();
    }
    close(live);
    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{
                  "report.json", "report.json.tmp-lock-d4e5f6", "report.json.tmp-lock-g7h8i9",
                  "report.json.tmp-lock-toolong", "summary.md.tmp-lock-j1k2l3"}));
}

}  // namespace
