#pragma once

#include <cstdint>

#include <sys/stat.h>

// What a file's metadata says about its content without reading it: where it lives, its length
// and when it or its inode last changed, to the nanosecond. Two equal records of the same path
// mean the file was not written in between, unless the write fell within the timestamp granule
// of the earlier record (see StatIndex).
struct FileStats {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;

    bool operator==(const FileStats&) const = default;
};

inline FileStats fileStatsOf(const struct stat& info) {
    constexpr std::int64_t kNsPerSecond = 1000000000;
    FileStats stats;
    stats.device = static_cast<std::uint64_t>(info.st_dev);
    stats.inode = static_cast<std::uint64_t>(info.st_ino);
    stats.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    stats.mtimeNs =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * kNsPerSecond + info.st_mtim.tv_nsec;
    stats.ctimeNs =
        static_cast<std::int64_t>(info.st_ctim.tv_sec) * kNsPerSecond + info.st_ctim.tv_nsec;
    return stats;
}
