#pragma once

#include <optional>
#include <string>
#include <string_view>

// One part of a project split across several runs: shard `index` of `count`, 1 <= index <= count.
struct Shard {
    int index = 1;
    int count = 1;

    bool operator==(const Shard&) const = default;
};

inline constexpr int kMaxShardCount = 1000;

// Whether a file belongs to `shard`, decided by a fixed hash of its path below the reviewed
// folder alone, so that every machine and every run of any version assigns it the same way.
// Every path falls into exactly one shard of a given count.
bool inShard(std::string_view pathBelowFolder, Shard shard);

// The part of `entryPath` below `folder` as the walk produced it ("<folder>/<relative>"),
// without a leading "./" or "/": "src/main.cpp" for folder "." or "/work/app" alike. A path that
// does not start with the folder is only stripped of those leading characters.
std::string shardPathOf(const std::string& folder, const std::string& entryPath);
