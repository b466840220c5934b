#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "base/file_stats.h"

// A record of each reviewed file's stats and the MD5 of its content, kept in a table of its own
// (`stat_index`) in a local SQLite file, so that a file whose stats are unchanged since it was
// last read need not be read and hashed again. Stats belong to one machine: the records are
// never shared, and those of one folder are kept apart from another's by its canonical path.
//
// A record proves nothing about a write within the timestamp granule of the file's last
// change: stats taken while the file may still be written in the same granule would match
// after such a write too. A record is therefore trusted only once the file's modification and
// change times lie kSettleTime before the run that took it; a younger one makes the file read
// and hashed again, and the record is rewritten with the new run's time.
//
// The records of the folder are read once, into a hash table, when the index opens; what the
// run learns is written back in one transaction by save(). Problems are reported on standard
// error and never thrown: an index that cannot be read is empty, one that holds values it
// cannot use is ignored with one line and rebuilt.
class StatIndex {
  public:
    // Longer than the coarsest timestamps in use (two seconds on FAT) plus the lag of the
    // kernel's coarse clock behind the real one.
    static constexpr std::int64_t kSettleTimeNs = 3'000'000'000;

    // Opens (without creating) the index in the SQLite file at `databasePath` and reads the
    // records of `folder`. With `ownsFile`, the file holds nothing else: one that is no SQLite
    // database is replaced by save(). `nowNs` is the run's start on the real-time clock in
    // nanoseconds (nothing: the clock now).
    StatIndex(std::string databasePath, std::string folder, bool ownsFile,
              std::optional<std::int64_t> nowNs = std::nullopt);
    ~StatIndex();

    StatIndex(const StatIndex&) = delete;
    StatIndex& operator=(const StatIndex&) = delete;

    // What a record proves of its file's content.
    struct Content {
        std::string_view md5;    // 32 hex digits
        std::string_view parts;  // what the caller recorded of its parts, or empty
    };

    // The content recorded for the file at `pathBelow` (below the folder, "/" separators, no
    // leading "/") when `now` equals its recorded stats and the record is old enough to prove
    // it; nothing otherwise. Safe from any thread; the views live as the index.
    std::optional<Content> trustedContent(std::string_view pathBelow, const FileStats& now) const;
    // Its digest alone.
    std::optional<std::string_view> trustedDigest(std::string_view pathBelow,
                                                  const FileStats& now) const {
        const std::optional<Content> content = trustedContent(pathBelow, now);
        return content ? std::optional<std::string_view>(content->md5) : std::nullopt;
    }

    // Notes that the file at `pathBelow` had `stats` when it was opened and `md5` is the digest
    // of what was then read from it, whole; `parts` is what the caller keeps of its parts (a
    // text of its own making). Safe from any thread; kept until save().
    void record(std::string_view pathBelow, const FileStats& stats, const std::string& md5,
                std::string parts = {});

    // Writes what record() noted in one transaction (nothing when it changes nothing).
    void save();

    // The number of records read at the open.
    std::size_t size() const { return records.size(); }

  private:
    struct Record {
        FileStats stats;
        std::int64_t recordedNs = 0;  // the start of the run that read the file
        std::string md5;
        std::string parts;
    };
    struct Noted {
        std::string path;
        Record record;
    };
    struct ConnectionCloser {
        void operator()(sqlite3* connection) const noexcept { sqlite3_close(connection); }
    };
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };

    bool settled(const Record& record) const;
    void load();
    // One line on standard error; the index then starts empty and is rebuilt at save().
    void ignoreDamaged(const std::string& why);
    bool openForWriting();

    std::string databasePath;
    std::string folder;
    bool ownsFile;
    std::int64_t runStartNs;
    std::unique_ptr<sqlite3, ConnectionCloser> db;
    bool rebuild = false;       // the rows on file are not to be trusted: replace them
    bool damagedShape = false;  // the table itself is of another shape: make it anew
    std::unordered_map<std::string, Record, StringHash, std::equal_to<>> records;
    std::mutex notedMutex;
    std::vector<Noted> noted;
};
