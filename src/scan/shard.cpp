/*
 * Splits a project across runs that need no contact with each other. The setting's text becomes a
 * shard, an entry's path is cut down to its part below the folder, and a hash of that part picks
 * the shard. The cut has to come first, because the hash sees every byte: "./a.c" and "a.c" would
 * give different numbers.
 */
#include "scan/shard.h"

#include <cstdint>

#include "base/md5.h"
#include "base/setting_error.h"

namespace {

// A whole number of 1 to 4 digits, or nothing.
std::optional<int> smallNumber(std::string_view digits) {
    // The length limit also keeps the sum below at 9999 or less, so it cannot overflow.
    if (digits.empty() || digits.size() > 4) {
        return std::nullopt;
    }
    int number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        number = number * 10 + (c - '0');
    }
    return number;
}

}  // namespace

std::optional<Shard> parseShard(const std::string& value) {
    if (value.empty()) {
        return std::nullopt;
    }
    const std::string_view text(value);
    const std::size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        const std::optional<int> index = smallNumber(text.substr(0, slash));
        // A second "/" stays in this part and fails as a non-digit, so "1/2/3" is refused.
        const std::optional<int> count = smallNumber(text.substr(slash + 1));
        if (index && count && *index >= 1 && *index <= *count && *count <= kMaxShardCount) {
            return Shard{*index, *count};
        }
    }
    throw SettingError("Invalid REVIEW_SHARD: '" + value + "' (expected i/n with 1 <= i <= n <= " +
                       std::to_string(kMaxShardCount) + ")");
}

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
