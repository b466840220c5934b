#include "scan/shard.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/setting_values.h"
#include "app/settings.h"

namespace {

TEST(ShardTest, SettingIsReadLikeTheOthers) {
    EXPECT_EQ(Settings::resolve("./reviewer").shard, std::nullopt);
    EXPECT_EQ(Settings::resolve("./reviewer --REVIEW_SHARD=2/5").shard, (Shard{2, 5}));
    EXPECT_EQ(Settings::resolve("./reviewer --REVIEW_SHARD 4/4").shard, (Shard{4, 4}));
    EXPECT_THROW(Settings::resolve("./reviewer --REVIEW_SHARD=6/5"), SettingError);
}

// A tree of a few hundred paths, some deep, some sharing names in different folders.
std::vector<std::string> samplePaths() {
    std::vector<std::string> paths = {"main.cpp",     "a.cpp",          "b.cpp",
                                      "src/main.cpp", "include/util.h", "addons/tool/init.lua"};
    // 12 folders with 25 files each give 300 paths, 306 with the six above; file0.cpp turns up in
    // all twelve folders.
    for (int folder = 0; folder < 12; ++folder) {
        for (int file = 0; file < 25; ++file) {
            paths.push_back("src/module" + std::to_string(folder) + "/sub/file" +
                            std::to_string(file) + (file % 2 == 0 ? ".cpp" : ".h"));
        }
    }
    return paths;
}

TEST(ShardTest, EveryPathFallsIntoExactlyOneShard) {
    const std::vector<std::string> paths = samplePaths();
    for (const int count : {1, 2, 3, 7}) {
        std::vector<int> sizes(static_cast<std::size_t>(count), 0);
        for (const std::string& path : paths) {
            // Zero owners would mean a file that no run reviews, two a file reviewed twice.
            int owners = 0;
            for (int index = 1; index <= count; ++index) {
                if (inShard(path, Shard{index, count})) {
                    ++owners;
                    ++sizes[static_cast<std::size_t>(index - 1)];
                }
            }
            EXPECT_EQ(owners, 1) << path << " in " << owners << " of " << count << " shards";
        }
        // Spread roughly evenly: no shard holds less than half its fair share.
        for (const int size : sizes) {
            // Multiplied out to avoid integer division: with 306 paths and 7 shards, a shard needs
            // at least 22 paths, as 22 * 14 = 308.
            EXPECT_GE(size * count * 2, static_cast<int>(paths.size())) << "count " << count;
        }
    }
}

// The assignment is part of the contract between machines and versions: runs of different
// builds splitting one project must agree. These values must never change.
TEST(ShardTest, AssignmentIsPinned) {
    // The index is the remainder plus one: "src/main.cpp" leaves 1 when divided by 2, so shard 2,
    // and 0 when divided by 7, so shard 1.
    struct Pinned {
        const char* path;
        int count;
        int index;
    };
    // Shard i of n holds the paths whose MD5, first 16 hex digits as a number, is i - 1 mod n.
    const std::vector<Pinned> pinned = {
        {"src/main.cpp", 2, 2},         {"src/main.cpp", 7, 1},
        {"include/util.h", 3, 3},       {"main.cpp", 7, 6},
        {"addons/tool/init.lua", 7, 7}, {"src/module3/sub/file4.cpp", 1000, 101},
    };
    for (const Pinned& p : pinned) {
        // No shard has index 0, so a path that no shard takes fails the comparison below.
        int found = 0;
        for (int index = 1; index <= p.count; ++index) {
            if (inShard(p.path, Shard{index, p.count})) {
                found = index;
            }
        }
        EXPECT_EQ(found, p.index) << p.path << " of " << p.count;
    }
}

TEST(ShardTest, PathBelowFolderIsTheSameWhereverTheFolderLies) {
    struct Case {
        const char* folder;
        const char* entry;
        const char* below;
    };
    // A trailing slash on the folder makes no difference. An entry that is not below the folder
    // loses just its leading slash, and a "." inside it stays.
    const std::vector<Case> cases = {
        {".", "./src/a.cpp", "src/a.cpp"},
        {"./", "./src/a.cpp", "src/a.cpp"},
        {"/work/app", "/work/app/src/a.cpp", "src/a.cpp"},
        {"/work/app/", "/work/app/src/a.cpp", "src/a.cpp"},
        {"proj", "proj/a.cpp", "a.cpp"},
        {"../proj", "../proj/x/y.h", "x/y.h"},
        {"/", "/etc/a.cpp", "etc/a.cpp"},
        {"/other", "/work/./x.cpp", "work/./x.cpp"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shardPathOf(c.folder, c.entry), c.below) << c.folder << " + " << c.entry;
    }
}

}  // namespace
