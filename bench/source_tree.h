#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct SourceTree {
    std::vector<std::filesystem::path> reviewed;  // the files a run reviews, absolute
    std::size_t reviewedBytes = 0;
    std::size_t skippedFiles = 0;  // sources below .git, build/ and cmake-build-* folders
    std::size_t otherFiles = 0;    // files with extensions that are not reviewed
};

enum class SizeSpread {
    Uniform,      // 200 B to 40 KB, every size equally likely: 20 KB on average
    Logarithmic,  // 200 B to 40 KB, uniform in the logarithm: small files are the common case,
                  // as in real projects, 7.5 KB on average
    Small,        // 700 B to 1300 B: about 1 KB each, for growth measurements
};

// Writes a deterministic project tree below `root` (which must not exist yet): `count` sources
// of every reviewed language, sized as `spread` says, zero to three folders below a language's
// base folder (about fifteen files to a folder), plus sources in folders the walk skips and
// files of other kinds. Every reviewed file has distinct content and is plain ASCII. The same
// arguments give the same bytes.
SourceTree writeSourceTree(const std::filesystem::path& root, std::size_t count, SizeSpread spread,
                           std::uint64_t seed = 42);

}  // namespace bench
