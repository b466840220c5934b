/*
 * Checks row by row which file on disk a cache path stands for. A plain path is itself, a file:
 * URI gives its decoded path, and in-memory, empty and PostgreSQL paths give none.
 */
#include "cache/cache_factory.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(SqliteCacheFile, IsThePathOrTheFileAFileUriNames) {
    // Escapes are decoded before the mode is compared, so mode=%6Demory counts as mode=memory,
    // while the malformed %zz and %4 stay as written.
    const struct {
        std::string cachePath;
        std::optional<std::string> file;
    } cases[] = {
        {"c.db", "c.db"},
        {"dir/file.db", "dir/file.db"},
        {"file:c.db", "c.db"},
        {"file:c.db?cache=shared&mode=rwc", "c.db"},
        {"file:a.db#part", "a.db"},
        {"file:///srv/b%20c.db?mode=rw", "/srv/b c.db"},
        {"file://localhost/x.db", "/x.db"},
        {"file:%zz%4", "%zz%4"},
        {"file::memory:", std::nullopt},
        {"file:x.db?mode=memory&cache=shared", std::nullopt},
        {"file:x.db?mode=%6Demory", std::nullopt},
        {"file:", std::nullopt},
        {":memory:", std::nullopt},
        {"", std::nullopt},
        {"postgresql://db.example/reviews", std::nullopt},
        {"postgres://db.example/reviews", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sqliteCacheFile(c.cachePath), c.file) << c.cachePath;
    }
}

}  // namespace
