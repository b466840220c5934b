// Runs of the analyzer with a stat index, case by case: what each run opened and what the model
// was asked. A changed file is always read and reviewed again; an unchanged one is never sent,
// and once its record is settled never opened.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ai/ai_client.h"
#include "cache/analysis_cache.h"
#include "cache/stat_index.h"
#include "review/code_analyzer.h"
#include "scan/source_file.h"
#include "support/child_process.h"
#include "support/git_repo.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// The system clock is used because file times are measured on it too, so the two can be compared.
std::int64_t realNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The same size as every other file's content, told apart by `name` and `version`.
std::string contentOf(const std::string& name, int version) {
    // The padding fixes the length at 21 bytes: 4 + 8 + 3 + 4 + 2. That holds for names of up to 8
    // characters and versions of up to 4 digits; a longer name would change the size, and the
    // same-size edits below would no longer be such.
    char text[64];
    std::snprintf(text, sizeof text, "int %-8s = %04d;\n", name.c_str(), version);
    return text;
}

// Sets the modification time only and leaves the access time alone. The system still moves the
// file's change time, which a caller cannot set back this way.
void setModificationTime(const fs::path& file, const struct timespec& when) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

struct timespec modificationTimeOf(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return info.st_mtim;
}

void execute(const std::string& database, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    // The status is kept and checked only after the close, since a failing ASSERT returns at once
    // and would leave the database open.
    const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(status, SQLITE_OK) << sql;
}

struct RunSeen {
    std::set<std::string> opened;     // below the folder
    std::set<std::string> requested;  // the file contents the model was asked about
    std::string err;
    json report;
};

// A project folder (on the machine's temporary file system, or `folder` when given), a cache
// file outside it, and a model that reviews every file alike.
class StatIndexRuns {
  public:
    // The parameter hides the member of the same name, so the body has to write this->folder. The
    // members' order matters as well: dir is declared before folder, which may be built from it,
    // and model comes last, so the server goes first while the mutex and the list its handler uses
    // still exist.
    explicit StatIndexRuns(fs::path folder = {})
        : folder(folder.empty() ? dir.path() / "project" : std::move(folder)),
          model([this](const loopback::Request& request) {
              // Message 1 holds the text with the file's content. The lock is needed because
              // requests can be answered at the same time.
              const json body = json::parse(request.body);
              const std::lock_guard lock(mutex);
              asked.push_back(body.at("messages").at(1).at("content").get<std::string>());
              const json reply = {{"choices",
                                   {{{"message",
                                      {{"role", "assistant"},
                                       {"content", R"({"summary":"Fine.","issues":[]})"}}}}}}};
              return loopback::Reply::json(200, reply.dump());
          }) {
        fs::create_directories(this->folder);
        for (const std::string& name : names) {
            write(name, contentOf(name, 1));
        }
    }
    // The hook is global and refers to locals of run(). Clearing it here covers a run that was
    // left by an exception.
    ~StatIndexRuns() { source_file_testing::setBeforeOpenHook({}); }

    // Written in place: the file keeps its inode.
    void write(const std::string& name, const std::string& content) const {
        // The temporary stream is closed at the end of the statement, so size and times are final
        // before the next step looks at them.
        std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << content;
    }
    fs::path pathOf(const std::string& name) const { return folder / name; }
    std::string cachePath() const { return (dir.path() / "cache.db").string(); }

    // One run of the analyzer over `root` (the project folder by default), its stat index
    // taking `clockAhead` as the time since the files last changed.
    RunSeen run(std::int64_t clockAhead = 60 * kSecond, const fs::path& root = {}) {
        const fs::path walked = root.empty() ? folder : root;
        RunSeen result;
        std::mutex openedMutex;
        // The hook notes a path just before a file is opened, so files settled by their stats
        // alone leave no trace here. Paths are made relative to the walked folder, which lets a
        // copy of the tree be compared with the same names.
        source_file_testing::setBeforeOpenHook([&](const std::string& path) {
            const std::lock_guard lock(openedMutex);
            result.opened.insert(fs::path(path).lexically_relative(walked).string());
        });
        asked.clear();
        {
            // Client, cache, index and analyzer live only in this block, so what one run hands to
            // the next is what the database file holds.
            AiClient ai("key", model.url("/v1/"));
            AnalysisCache cache(cachePath());
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            // Built after the capture of stderr has begun, so that a message about a damaged index
            // lands in result.err. The clock value decides whether a record counts as settled:
            // with the default of 60 seconds ahead, files written a moment ago look long
            // unchanged.
            StatIndex index(cachePath(), fs::canonical(walked).string(), false,
                            realNowNs() + clockAhead);
            AnalyzerOptions options;
            if (configure) {
                configure(options);
            }
            // Without useIndex the analyzer gets no index and reads every file, which gives a
            // report to compare with.
            options.statIndex = useIndex ? &index : nullptr;
            CodeAnalyzer analyzer(ai, cache, "model", options);
            result.report = analyzer.analyzeFolder(walked.string());
            testing::internal::GetCapturedStdout();
            result.err = testing::internal::GetCapturedStderr();
        }
        source_file_testing::setBeforeOpenHook({});
        // The prompts are searched for the known contents, versions 1 to 3. Only those can show up
        // in requested; other text, such as the large file in parts, is sent without being listed.
        // Being a set, it also hides a repeated request.
        for (const std::string& text : asked) {
            for (const std::string& name : names) {
                for (int version = 1; version <= 3; ++version) {
                    if (text.find(contentOf(name, version)) != std::string::npos) {
                        result.requested.insert(contentOf(name, version));
                    }
                }
            }
        }
        return result;
    }

    const std::vector<std::string> names = {"a.cpp", "b.cpp", "c.cpp"};
    std::function<void(AnalyzerOptions&)> configure;  // further options of every run
    bool useIndex = true;
    TempDir dir;
    fs::path folder;

  private:
    std::mutex mutex;
    std::vector<std::string> asked;
    loopback::Server model;
};

using Names = std::set<std::string>;

// Each case starts from a new project with settled records, applies one change, and then looks at
// two runs: the first shows what the change cost, the second that it was recorded.
TEST(StatIndexRuns, AChangedFileIsAlwaysReadAndReviewedAndAnUnchangedOneNeitherOpenedNorSent) {
    struct Case {
        const char* what;
        std::function<void(StatIndexRuns&)> change;
        Names opened;     // by the run after the change
        Names requested;  // of the contents
    };
    const std::string a2 = contentOf("a.cpp", 2);
    const Case cases[] = {
        {"nothing changed", [](StatIndexRuns&) {}, {}, {}},
        {"same-size edit, modification time restored by touch -d",
         [&](StatIndexRuns& runs) {
             // Size and modification time end up as before, so the edit must be noticed by
             // something else, such as the change time.
             const struct timespec before = modificationTimeOf(runs.pathOf("a.cpp"));
             runs.write("a.cpp", a2);
             setModificationTime(runs.pathOf("a.cpp"), before);
         },
         {"a.cpp"},
         {a2}},
        {"replaced by rename with the same size and time, other content",
         [&](StatIndexRuns& runs) {
             const struct timespec before = modificationTimeOf(runs.pathOf("a.cpp"));
             runs.write("a.new", a2);
             setModificationTime(runs.pathOf("a.new"), before);
             // The rename puts another inode under the old name, and a.new is gone before the
             // analyzer walks the folder.
             fs::rename(runs.pathOf("a.new"), runs.pathOf("a.cpp"));
         },
         {"a.cpp"},
         {a2}},
        {"replaced by rename with the same content",
         [](StatIndexRuns& runs) {
             // The stats differ, so the file has to be opened, but its content is already reviewed
             // and the cache answers without a request.
             runs.write("b.new", contentOf("b.cpp", 1));
             fs::rename(runs.pathOf("b.new"), runs.pathOf("b.cpp"));
         },
         {"b.cpp"},
         {}},
        {"touched only",
         [](StatIndexRuns& runs) {
             fs::last_write_time(runs.pathOf("c.cpp"), fs::file_time_type::clock::now());
         },
         {"c.cpp"},
         {}},
        {"index deleted: rebuilt silently",
         [](StatIndexRuns& runs) { execute(runs.cachePath(), "DROP TABLE stat_index;"); },
         {"a.cpp", "b.cpp", "c.cpp"},
         {}},
        {"index damaged: rebuilt after one line",
         [](StatIndexRuns& runs) {
             // SQLite keeps text that is no number as text even in an integer column, so the
             // records remain but hold a value of the wrong kind.
             execute(runs.cachePath(), "UPDATE stat_index SET size = 'big';");
         },
         {"a.cpp", "b.cpp", "c.cpp"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatIndexRuns runs;
        const RunSeen first = runs.run();
        EXPECT_EQ(first.opened, Names({"a.cpp", "b.cpp", "c.cpp"}));
        EXPECT_EQ(first.requested.size(), 3u);
        // Without this empty run, files opened after the change could be blamed on records that
        // had not settled yet.
        EXPECT_EQ(runs.run().opened, Names{}) << "settled records: stats only";

        c.change(runs);
        const RunSeen changed = runs.run();
        EXPECT_EQ(changed.opened, c.opened);
        EXPECT_EQ(changed.requested, c.requested);
        const bool damaged = std::string(c.what).starts_with("index damaged");
        // The text is compared as a whole, so a second line about the damage, or any message in
        // the other cases, fails the test.
        EXPECT_EQ(changed.err, damaged ? "Ignoring damaged stat index in " + runs.cachePath() +
                                             ": a record of a.cpp holds values of another "
                                             "kind; rebuilding it\n"
                                       : "");
        const RunSeen after = runs.run();
        EXPECT_EQ(after.opened, Names{}) << "what the change made is recorded";
        EXPECT_EQ(after.requested, Names{});
        // Taking everything from the records must give the same report as the run that read the
        // changed files.
        EXPECT_EQ(after.report, changed.report);
    }
}

TEST(StatIndexRuns, ARecordTakenInTheFilesOwnGranuleIsReadAgainOnceThenTrusted) {
    StatIndexRuns runs;
    // Taken at the moment of the files' last change: the stats cannot prove a later write in
    // the same granule absent.
    EXPECT_EQ(runs.run(0).opened.size(), 3u);
    // The second run finds a record that is not settled and opens the files once more, yet sends
    // nothing, because the content is unchanged and its reviews are in the cache.
    const RunSeen again = runs.run(0);
    EXPECT_EQ(again.opened.size(), 3u) << "still within the granule: read again";
    EXPECT_EQ(again.requested, Names{});
    // This run still opens all three, since it meets the unsettled records of the run before. The
    // records it writes are taken far enough from the last change, so the next run can rely on
    // them.
    EXPECT_EQ(runs.run(StatIndex::kSettleTimeNs).opened.size(), 3u) << "rewritten, settled";
    EXPECT_EQ(runs.run(StatIndex::kSettleTimeNs + kSecond).opened, Names{});
}

TEST(StatIndexRuns, ACopiedTreeIsReadOnceThenStatOnly) {
    StatIndexRuns runs;
    runs.run();
    // The copy lies beside the project and uses the same database. Its files have inodes of their
    // own and the index is opened for another root, so the project's records do not serve it.
    const fs::path copy = runs.dir.path() / "copy";
    fs::copy(runs.folder, copy, fs::copy_options::recursive);
    const RunSeen first = runs.run(60 * kSecond, copy);
    EXPECT_EQ(first.opened, Names({"a.cpp", "b.cpp", "c.cpp"}));
    EXPECT_EQ(first.requested, Names{}) << "the reviews are the cache's";
    EXPECT_EQ(runs.run(60 * kSecond, copy).opened, Names{});
    EXPECT_EQ(runs.run().opened, Names{}) << "the original keeps its own records";
}

TEST(StatIndexRuns, ACheckoutOfAnotherBranchReadsWhatItRewrote) {
    if (GitRepo::program().empty()) {
        GTEST_SKIP() << "no git command";
    }
    StatIndexRuns runs;
    GitRepo repo(runs.folder);
    repo.commit({"a.cpp", "b.cpp", "c.cpp"});
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("b.cpp", contentOf("b.cpp", 2));
    repo.commit({"b.cpp"});
    // "-" names the branch checked out before, so the test need not know what the first branch is
    // called.
    repo.git({"checkout", "-q", "-"});
    runs.run();
    EXPECT_EQ(runs.run().opened, Names{});

    // Git rewrites only the files that differ between the branches, here b.cpp; the other two keep
    // their stats and stay closed.
    repo.git({"checkout", "-q", "topic"});
    const RunSeen switched = runs.run();
    EXPECT_EQ(switched.opened, Names({"b.cpp"}));
    EXPECT_EQ(switched.requested, Names({contentOf("b.cpp", 2)}));
    repo.git({"checkout", "-q", "-"});
    // Going back writes b.cpp anew, so its record no longer fits and it is opened. Its content is
    // version 1 again, reviewed in the first run, so nothing is sent.
    const RunSeen back = runs.run();
    EXPECT_EQ(back.opened, Names({"b.cpp"}));
    EXPECT_EQ(back.requested, Names{}) << "the first version's review is the cache's";
}

TEST(StatIndexRuns, AFileInPartsIsTakenFromItsRecordedPartsAndAnEditReadsItAgain) {
    StatIndexRuns runs;
    runs.configure = [](AnalyzerOptions& options) {
        options.splitLargeFiles = true;
        options.maxFileBytes = 64;
    };
    // Five parts of about 60 bytes, each line told apart.
    std::string large;
    // Starting at 100 keeps every number at three digits and every line at 17 bytes, 340 in all.
    // That is well over the limit of 64, while b.cpp and c.cpp with 21 bytes each stay whole.
    for (int line = 0; line < 20; ++line) {
        large += "int line" + std::to_string(100 + line) + " = 0;\n";
    }
    runs.write("a.cpp", large);
    const RunSeen first = runs.run();
    ASSERT_EQ(first.report.size(), 3u);
    const json& parts = first.report.at(0).at("result").at("parts");
    // Checked before going on, because a file that was not split would make the rest of the test
    // prove nothing about parts.
    ASSERT_GT(parts.size(), 2u) << first.report.at(0);

    const RunSeen again = runs.run();
    EXPECT_EQ(again.opened, Names{});
    EXPECT_EQ(again.report, first.report);

    // The same size, one line edited, its time restored.
    const struct timespec before = modificationTimeOf(runs.pathOf("a.cpp"));
    std::string edited = large;
    // Both names have 7 characters, so the size stays at 340 bytes and only the content differs.
    edited.replace(edited.find("line110"), 7, "LINE110");
    runs.write("a.cpp", edited);
    setModificationTime(runs.pathOf("a.cpp"), before);
    const RunSeen changed = runs.run();
    EXPECT_EQ(changed.opened, Names({"a.cpp"}));
    EXPECT_NE(changed.report, first.report);
    // The same folder is reviewed with no index given. An equal report shows that no part was
    // wrongly taken from the record of the old content.
    runs.useIndex = false;
    EXPECT_EQ(runs.run().report, changed.report) << "as a run that reads every file";
    runs.useIndex = true;
    EXPECT_EQ(runs.run().opened, Names{});

    // Another limit cuts other parts: the record does not apply.
    runs.configure = [](AnalyzerOptions& options) {
        options.splitLargeFiles = true;
        options.maxFileBytes = 100;
    };
    // At 100 bytes the file of 340 is still split, but at other places, so its recorded parts are
    // of no use. The small files are whole under both limits and stay closed.
    EXPECT_EQ(runs.run().opened, Names({"a.cpp"}));
}

// A file system whose timestamps have whole seconds (ext2 with 128-byte inodes), loop-mounted
// below `mountPoint`; unmounted when the object goes.
class CoarseTimestampMount {
  public:
    // Does not throw when a tool is missing or fails: problem then says why and isMounted stays
    // false, so the test can be skipped instead of failing.
    explicit CoarseTimestampMount(const fs::path& where) : image(where / "coarse.img") {
        mountPoint = where / "coarse";
        fs::create_directories(mountPoint);
        if (::geteuid() != 0 || !fs::exists(kMke2fs) || !fs::exists(kMount)) {
            problem = "needs root, mke2fs and mount";
            return;
        }
        std::ofstream(image).close();
        // resize_file needs an existing file, hence the empty one created first. It is grown to 8
        // << 20 bytes, 8 MiB, before the file system is made in it.
        fs::resize_file(image, 8 << 20);
        // -F is needed because the image is a regular file and not a block device.
        const ChildResult made =
            runTool(kMke2fs, {"-q", "-F", "-t", "ext2", "-I", "128", image.string()});
        // When making the file system failed, its result stands in for that of the mount, so the
        // one check below covers both steps and reports the error of the one that failed.
        const ChildResult mounted =
            made.exitStatus == 0
                ? runTool(kMount, {"-o", "loop", image.string(), mountPoint.string()})
                : made;
        if (mounted.exitStatus != 0) {
            problem = "cannot loop-mount an ext2 image here: " + mounted.err;
            return;
        }
        // Set last, so the destructor unmounts only what was really mounted.
        isMounted = true;
    }
    ~CoarseTimestampMount() {
        if (isMounted) {
            runTool(kUmount, {mountPoint.string()});
        }
    }
    // A copy would unmount the same directory a second time.
    CoarseTimestampMount(const CoarseTimestampMount&) = delete;
    CoarseTimestampMount& operator=(const CoarseTimestampMount&) = delete;

    static constexpr const char* kMke2fs = "/usr/sbin/mke2fs";
    static constexpr const char* kMount = "/usr/bin/mount";
    static constexpr const char* kUmount = "/usr/bin/umount";

    static ChildResult runTool(const char* program, std::vector<std::string> args) {
        ChildOptions options;
        options.args = std::move(args);
        // A tool that hangs is given 30 seconds, so it cannot block the whole test run.
        options.timeoutSeconds = 30;
        return runChild(program, options);
    }

    fs::path image;
    fs::path mountPoint;
    bool isMounted = false;
    std::string problem;
};

TEST(StatIndexRuns, AnEditInTheSameSecondOnCoarseTimestampsIsStillSeen) {
    // Declared before the mount, so that it is destroyed after it: the file system is unmounted
    // first, and only then is the directory holding image and mount point removed.
    TempDir where;
    const CoarseTimestampMount coarse(where.path());
    if (!coarse.isMounted) {
        GTEST_SKIP() << "no file system with coarse timestamps: " << coarse.problem;
    }
    // Tried until the write, the run and the edit fall in one second of the file system.
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        fs::remove_all(coarse.mountPoint / "project");
        // Only the project lies on the coarse file system. The cache file is in the object's own
        // temporary folder, so every attempt also begins without records.
        StatIndexRuns runs(coarse.mountPoint / "project");
        struct stat before {};
        ASSERT_EQ(::stat(runs.pathOf("a.cpp").c_str(), &before), 0);
        runs.run(0);  // the record: taken in the file's own second
        runs.write("a.cpp", contentOf("a.cpp", 2));
        struct stat after {};
        ASSERT_EQ(::stat(runs.pathOf("a.cpp").c_str(), &after), 0);
        // Time stamps taken before the run and after the edit enclose the run, so if both show the
        // same second, the record was taken in that second too.
        if (before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
            before.st_ctim.tv_sec != after.st_ctim.tv_sec) {
            // Moves the next attempt a little further from the turn of the second, with most of a
            // new second ahead of it.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;  // the second turned over: the stats tell the edit apart anyway
        }
        // Makes sure the test shows what it means to: nothing in the stats gives the edit away, so
        // only the rule about unsettled records can lead to the file being opened.
        ASSERT_EQ(fileStatsOf(before), fileStatsOf(after)) << "the edit left every stat alike";
        const RunSeen edited = runs.run(0);
        EXPECT_TRUE(edited.opened.contains("a.cpp"));
        // Only the edited file is sent; the other two may be opened as well, which is why opened
        // is checked for a.cpp alone.
        EXPECT_EQ(edited.requested, Names({contentOf("a.cpp", 2)}));
        return;
    }
    // Reached only when all five attempts crossed a second; the test then fails openly, since the
    // case was not tried.
    FAIL() << "no attempt kept the edit within one second";
}

}  // namespace
