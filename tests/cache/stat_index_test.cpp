// The stat index: what it trusts, what it keeps apart, and how it survives a file or table that
// is missing or damaged.
#include "cache/stat_index.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// In nanoseconds, like every time here: 1.7e18, which still fits the signed 64-bit range of about
// 9.2e18.
constexpr std::int64_t kRunStart = 1'700'000'000 * kSecond;
// Digests are 32 hexadecimal digits; a text of another form makes the whole index count as
// damaged, as a row further down shows.
const std::string kDigest = "0123456789abcdef0123456789abcdef";
const std::string kOtherDigest = "fedcba9876543210fedcba9876543210";

// The ctime lies 17 ns after the mtime, so it is the later of the two, and the tests count the
// time of a record from ctimeNs.
FileStats someStats() {
    FileStats stats;
    stats.device = 2049;
    stats.inode = 123456;
    stats.size = 7500;
    stats.mtimeNs = kRunStart - 60 * kSecond;
    stats.ctimeNs = kRunStart - 60 * kSecond + 17;
    return stats;
}

// Changes the database behind the index's back. The connection is closed before the status is
// asserted, because a failing ASSERT returns at once. It returns only from this helper, so the
// calling test goes on.
void execute(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(status, SQLITE_OK) << sql;
}

// An index of `folder` in `path` whose one record, of "src/a.cpp", was taken at `recordedNs`.
void writeOneRecord(const std::string& path, const FileStats& stats, std::int64_t recordedNs,
                    const std::string& folder = "/project") {
    // The last argument stands in for the clock: it fixes when the record counts as taken, so the
    // tests need not wait for a file to settle.
    StatIndex index(path, folder, true, recordedNs);
    index.record("src/a.cpp", stats, kDigest);
    index.save();
}

// A digest is trusted when all five stats are equal and the record was taken at least
// kSettleTimeNs after the later of mtime and ctime. A record one second after the change is still
// refused, so the settle time has to be longer than kSecond.
TEST(StatIndex, TrustsEqualStatsOnlyOnceTheRecordIsOlderThanTheFilesLastChange) {
    struct Case {
        const char* what;
        std::int64_t recordedAfterChange;  // how long after the later of mtime and ctime
        void (*change)(FileStats&);
        bool trusted;
    };
    // The first five rows keep the stats and vary only the age of the record; the last five are 60
    // s old, well settled, and change one field each, so a refusal can come only from that field.
    const Case cases[] = {
        {"unchanged, recorded long after", 60 * kSecond, [](FileStats&) {}, true},
        {"unchanged, recorded just settled", StatIndex::kSettleTimeNs, [](FileStats&) {}, true},
        {"same granule: recorded 1 ns after", 1, [](FileStats&) {}, false},
        {"same second", kSecond, [](FileStats&) {}, false},
        {"recorded before the change (a clock behind)", -kSecond, [](FileStats&) {}, false},
        {"size", 60 * kSecond, [](FileStats& s) { s.size += 1; }, false},
        {"inode (replaced by rename)", 60 * kSecond, [](FileStats& s) { s.inode += 1; }, false},
        {"device (another file system)", 60 * kSecond, [](FileStats& s) { s.device += 1; }, false},
        {"mtime by 1 ns", 60 * kSecond, [](FileStats& s) { s.mtimeNs += 1; }, false},
        {"ctime only (mtime restored by touch -d)", 60 * kSecond,
         [](FileStats& s) { s.ctimeNs += kSecond; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = (dir.path() / "index.db").string();
        const FileStats recorded = someStats();
        writeOneRecord(path, recorded, recorded.ctimeNs + c.recordedAfterChange);
        FileStats now = recorded;
        c.change(now);

        // Stale or racy records are ordinary, not damage, so opening the index must print nothing
        // in any row.
        testing::internal::CaptureStderr();
        const StatIndex index(path, "/project", true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // The record is loaded even where it is not trusted; trust is decided for each lookup,
        // against the stats passed in.
        EXPECT_EQ(index.size(), 1u);
        const auto digest = index.trustedDigest("src/a.cpp", now);
        EXPECT_EQ(digest.has_value(), c.trusted);
        if (digest) {
            EXPECT_EQ(*digest, kDigest);
        }
        // A path without a record gets no digest, even when its stats equal those of a recorded
        // file.
        EXPECT_FALSE(index.trustedDigest("src/b.cpp", now));
    }
}

// Follows one record through four openings of the same file: taken 1 ns after the change it is not
// trusted, taken again at 10 s it is, offered unchanged at 20 s it is not written, and with
// another digest at 30 s it is replaced.
TEST(StatIndex, RewritesARacyRecordAndLeavesASettledOneAlone) {
    TempDir dir;
    const std::string path = (dir.path() / "index.db").string();
    const FileStats stats = someStats();
    writeOneRecord(path, stats, stats.ctimeNs + 1);  // taken in the file's own granule
    {
        // The next run reads the file again, finds the same content and records it anew.
        StatIndex index(path, "/project", true, stats.ctimeNs + 10 * kSecond);
        ASSERT_FALSE(index.trustedDigest("src/a.cpp", stats));
        index.record("src/a.cpp", stats, kDigest);
        index.save();
    }
    // Taken after the second save, so that any write by the next run would show as a newer time.
    const auto modified = fs::last_write_time(path);
    {
        StatIndex index(path, "/project", true, stats.ctimeNs + 20 * kSecond);
        ASSERT_TRUE(index.trustedDigest("src/a.cpp", stats));
        index.record("src/a.cpp", stats, kDigest);  // what is on file already
        index.save();
    }
    EXPECT_EQ(fs::last_write_time(path), modified) << "a run that learns nothing writes nothing";
    {
        // New content under the same stats (a racy write the first run could not see) replaces
        // the digest.
        StatIndex index(path, "/project", true, stats.ctimeNs + 30 * kSecond);
        // The stats equal the settled record's, so a comparison of stats alone would skip this
        // write and keep the old digest.
        index.record("src/a.cpp", stats, kOtherDigest);
        index.save();
    }
    const StatIndex index(path, "/project", true, stats.ctimeNs + 40 * kSecond);
    // value_or turns a missing digest into a failed comparison instead of a read of an empty
    // optional.
    EXPECT_EQ(index.trustedDigest("src/a.cpp", stats).value_or(""), kOtherDigest);
}

// Both folders hold a "src/a.cpp" with the same stats, so only the folder can keep the records
// apart. Without it in the lookup, "/two" would be given the digest of "/one".
TEST(StatIndex, KeepsTheRecordsOfEachFolderApart) {
    TempDir dir;
    const std::string path = (dir.path() / "cache.db").string();
    const FileStats stats = someStats();
    writeOneRecord(path, stats, kRunStart, "/one");
    const StatIndex other(path, "/two", false);
    EXPECT_EQ(other.size(), 0u);
    EXPECT_FALSE(other.trustedDigest("src/a.cpp", stats));
    const StatIndex one(path, "/one", false);
    EXPECT_TRUE(one.trustedDigest("src/a.cpp", stats));
}

// Saving an index without records creates no file, and neither the missing file nor the first real
// save prints anything.
TEST(StatIndex, AMissingIndexIsBuiltSilentlyAndOnlyWhenThereIsSomethingToKeep) {
    TempDir dir;
    const std::string path = (dir.path() / "index.db").string();
    testing::internal::CaptureStderr();
    {
        StatIndex index(path, "/project", true, kRunStart);
        EXPECT_EQ(index.size(), 0u);
        index.save();
    }
    EXPECT_FALSE(fs::exists(path));
    writeOneRecord(path, someStats(), kRunStart);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(StatIndex(path, "/project", true).size(), 1u);
}

// One bad record or a table of another shape discards the whole index, with a single line that
// names the reason. The same run can then record and save, and the next opening is silent.
TEST(StatIndex, ADamagedIndexIsIgnoredWithOneLineAndRebuilt) {
    const FileStats stats = someStats();
    struct Case {
        const char* what;
        bool ownsFile;
        std::string sql;  // run on an index that holds one good record
        std::string line;
    };
    const std::string prefix = "Ignoring damaged stat index in ";
    const Case cases[] = {
        {"a table of another shape", false,
         "DROP TABLE stat_index; CREATE TABLE stat_index (path TEXT PRIMARY KEY, md5 TEXT);",
         ": the table stat_index has other columns; rebuilding it\n"},
        {"a digest that is none", false, "UPDATE stat_index SET md5 = 'not a digest';",
         ": a record of src/a.cpp holds values of another kind; rebuilding it\n"},
        {"text where a number belongs", true, "UPDATE stat_index SET inode = 'x';",
         ": a record of src/a.cpp holds values of another kind; rebuilding it\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = (dir.path() / "index.db").string();
        writeOneRecord(path, stats, kRunStart);
        execute(path, c.sql);
        testing::internal::CaptureStderr();
        {
            // The clock is 61 s past the mtime, so the record made below is settled and can be
            // trusted after the rebuild.
            StatIndex index(path, "/project", c.ownsFile, kRunStart + kSecond);
            EXPECT_EQ(index.size(), 0u);
            EXPECT_FALSE(index.trustedDigest("src/a.cpp", stats));
            FileStats other = stats;
            other.inode = 99;
            index.record("src/b.cpp", other, kOtherDigest);
            index.save();
        }
        // The capture spans opening, recording and saving, so the line must come exactly once in
        // all of them.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), prefix + path + c.line);
        testing::internal::CaptureStderr();
        const StatIndex rebuilt(path, "/project", c.ownsFile, kRunStart + 60 * kSecond);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Only src/b.cpp is left: the damaged record of src/a.cpp was not carried over into the
        // rebuilt table.
        EXPECT_EQ(rebuilt.size(), 1u);
        FileStats other = stats;
        other.inode = 99;
        EXPECT_EQ(rebuilt.trustedDigest("src/b.cpp", other).value_or(""), kOtherDigest);
    }
}

// ownsFile decides what may happen to a file that SQLite cannot read: the index's own file is
// replaced, while a file shared with the cache keeps its bytes and the record is dropped without a
// word.
TEST(StatIndex, AFileOfItsOwnThatIsNoDatabaseIsReplacedButTheCachesFileIsLeftAlone) {
    for (const bool ownsFile : {true, false}) {
        SCOPED_TRACE(ownsFile ? "own file" : "the cache's file");
        TempDir dir;
        const std::string path = (dir.path() / "index.db").string();
        const std::string garbage(4096, 'x');
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the index opens the file.
        std::ofstream(path) << garbage;
        testing::internal::CaptureStderr();
        {
            StatIndex index(path, "/project", ownsFile, kRunStart);
            index.record("src/a.cpp", someStats(), kDigest);
            index.save();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        if (ownsFile) {
            EXPECT_EQ(err, "Ignoring damaged stat index in " + path +
                               ": file is not a database; rebuilding it\n");
            EXPECT_EQ(StatIndex(path, "/project", true).size(), 1u);
        } else {
            EXPECT_EQ(err, "");  // the cache, opening the same file, says what is wrong with it
            EXPECT_EQ(readWholeFile(path), garbage);
        }
    }
}

}  // namespace
