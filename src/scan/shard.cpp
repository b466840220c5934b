#include "scan/shard.h"

#include <cstdint>

#include "base/md5.h"

bool inShard(std::string_view pathBelowFolder, Shard shard) {
    // The first 64 bits of the path's MD5: spread evenly whatever the count, and the same on
    // every platform (no std::hash, no byte order of the machine).
    const std::string digest = md5Hex(pathBelowFolder);
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        const char c = digest[i];
        prefix = prefix * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    // Remainders start at 0 and indexes at 1: with a count of 4, prefix 10 leaves 2 and belongs to
    // shard 3.
    return prefix % static_cast<std::uint64_t>(shard.count) ==
           static_cast<std::uint64_t>(shard.index - 1);
}

std::string shardPathOf(const std::string& folder, const std::string& entryPath) {
    std::string_view below(entryPath);
    if (below.starts_with(folder)) {
        below.remove_prefix(folder.size());
    }
    // Prefixes can follow one another, so "/./a.c" takes two rounds to become "a.c".
    for (;;) {
        if (below.starts_with("./")) {
            below.remove_prefix(2);
        } else if (below.starts_with("/")) {
            below.remove_prefix(1);
        } else {
            return std::string(below);
        }
    }
}
