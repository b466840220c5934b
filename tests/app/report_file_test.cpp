/*
 * Delivers reports into temporary folders and checks the resulting file byte for byte, together
 * with the exit status, the captured output and the names left in the folder. Most tests go
 * through deliverToFolder, which packs status and both output streams into a Delivery; a delivery
 * that must fail goes on to expectFailedWrite. The read-only case delivers in an unprivileged
 * child instead and builds its Delivery from what the child returned. File mode, replaced symbolic
 * links, invalid UTF-8 and large reports are covered too.
 */
#include "app/report_delivery.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/report_feed.h"
#include "support/temp_dir.h"
#include "support/unprivileged_child.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCompletionLine =
    "Analysis complete! Full report saved to 'analysis_report.json'.\n";

struct Delivery {
    // Starts at a value no test expects (they compare with 0 or 1), so a status that was never set
    // cannot pass for a result.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs one delivery with both trailing arguments empty, the form in which the report ends up as a
// file in the folder. Both captures must start before the call and be fetched after it: fetching
// ends a capture, and googletest aborts if a second capture of the same stream starts while one is
// active.
Delivery deliverToFolder(const json& report, const std::string& folder) {
    Delivery result;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result.status = feed::deliver(report, folder, "", "");
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

// The names in a folder, sorted: shows that no temporary file was left behind.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order, so the names are sorted to compare equal to a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the process's file-creation mask for one test.
class Umask {
  public:
    // umask() sets the new mask and returns the previous one, which is the one way to read it
    // here; the destructor puts it back. The mask belongs to the whole process, so without that
    // later tests would create files under it.
    explicit Umask(mode_t mask) : saved(umask(mask)) {}
    ~Umask() { umask(saved); }
    // A copy would restore the mask a second time, possibly after another object had set its own.
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t saved;
};

// A failed write: status 1, nothing on standard output, one line on standard error that names
// the report file.
void expectFailedWrite(const Delivery& delivery, const std::string& reportPath) {
    EXPECT_EQ(delivery.status, 1);
    EXPECT_EQ(delivery.out, "");
    EXPECT_NE(delivery.err.find(reportPath), std::string::npos) << delivery.err;
    // One newline in total and a newline at the end together mean exactly one complete line:
    // "a\nb" fails the second check, "a\nb\n" the first.
    EXPECT_EQ(std::count(delivery.err.begin(), delivery.err.end(), '\n'), 1) << delivery.err;
    EXPECT_TRUE(delivery.err.ends_with("\n")) << delivery.err;
}

TEST(ReportFile, IsPrettyJsonWithRawUtf8AndNoTrailingNewline) {
    // Fixes the mode checked at the end: 0666 with the bits of 022 cleared is 0644. It must be a
    // named object, as a temporary would restore the mask before the delivery runs.
    const Umask mask(022);
    const TempDir dir;
    // The keys are given out of order on purpose. The library keeps object keys sorted, so
    // "result", "language", "file" comes out as file, language, result.
    const json report = json::array(
        {{{"result",
           {{"summary", "Код в порядке — ß"},
            {"issues", json::array({{{"severity", "low"},
                                     {"line", 12},
                                     {"description", "Kommentar \"zitiert\""},
                                     {"suggested_fix", "ok"}}})},
            {"md5", "0123"}}},
          {"language", 0},
          {"file", "./src/ü.cpp"}},
         {{"file", "./a.lua"}, {"language", 3}, {"result", {{"error", "API Error: x"}}}}});

    const Delivery delivery = deliverToFolder(report, dir.str());

    EXPECT_EQ(delivery.status, 0);
    EXPECT_EQ(delivery.out, kCompletionLine);
    EXPECT_EQ(delivery.err, "");
    const fs::path file = dir.path() / "analysis_report.json";
    EXPECT_EQ(
        readWholeFile(file),
        "[\n"
        "    {\n"
        "        \"file\": \"./src/\xC3\xBC.cpp\",\n"
        "        \"language\": 0,\n"
        "        \"result\": {\n"
        "            \"issues\": [\n"
        "                {\n"
        "                    \"description\": \"Kommentar \\\"zitiert\\\"\",\n"
        "                    \"line\": 12,\n"
        "                    \"severity\": \"low\",\n"
        "                    \"suggested_fix\": \"ok\"\n"
        "                }\n"
        "            ],\n"
        "            \"md5\": \"0123\",\n"
        "            \"summary\": \"\xD0\x9A\xD0\xBE\xD0\xB4 \xD0\xB2 \xD0\xBF\xD0\xBE\xD1\x80"
        "\xD1\x8F\xD0\xB4\xD0\xBA\xD0\xB5 \xE2\x80\x94 \xC3\x9F\"\n"
        "        }\n"
        "    },\n"
        "    {\n"
        "        \"file\": \"./a.lua\",\n"
        "        \"language\": 3,\n"
        "        \"result\": {\n"
        "            \"error\": \"API Error: x\"\n"
        "        }\n"
        "    }\n"
        "]");
    // Created like any plain file: readable by others under the usual mask.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"analysis_report.json"});
}

TEST(ReportFile, EmptyReportIsTwoBracketsAndReplacesAnEarlierReport) {
    const TempDir dir;
    // These 25 bytes are longer than the 2 bytes of "[]", so a write that failed to drop the old
    // content would leave a visible tail.
    dir.write("analysis_report.json", "an earlier, longer report");

    const Delivery delivery = deliverToFolder(json::array(), dir.str());

    EXPECT_EQ(delivery.status, 0);
    EXPECT_EQ(delivery.out, kCompletionLine);
    EXPECT_EQ(readWholeFile(dir.path() / "analysis_report.json"), "[]");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"analysis_report.json"});
}

TEST(ReportFile, PathJoinsFolderAndNameWithOneSeparator) {
    EXPECT_EQ(reportFilePath("/a/b"), "/a/b/analysis_report.json");
    EXPECT_EQ(reportFilePath("/a/b/"), "/a/b/analysis_report.json");
    EXPECT_EQ(reportFilePath("."), "./analysis_report.json");

    const TempDir dir;
    // The folder ends in a slash here, so the join is also checked through a real delivery.
    const Delivery delivery = deliverToFolder(json::array(), dir.str() + "/");
    EXPECT_EQ(delivery.status, 0);
    EXPECT_EQ(readWholeFile(dir.path() / "analysis_report.json"), "[]");
}

TEST(ReportFile, PathTakenByADirectoryFailsWithoutTouchingIt) {
    const TempDir dir;
    const fs::path reportPath = dir.path() / "analysis_report.json";
    // Writing a file below this name makes the report's own path a directory that is not empty.
    dir.write("analysis_report.json/inside.txt", "keep");

    const Delivery delivery = deliverToFolder(json::array(), dir.str());

    expectFailedWrite(delivery, reportPath.string());
    EXPECT_TRUE(fs::is_directory(reportPath));
    EXPECT_EQ(readWholeFile(reportPath / "inside.txt"), "keep");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"analysis_report.json"});
}

TEST(ReportFile, ReadOnlyFolderFailsAndKeepsTheEarlierReport) {
    const TempDir dir;
    const fs::path reportPath = dir.write("analysis_report.json", "earlier report");
    // 0555 takes away write permission for everyone, but the superuser is not bound by permission
    // bits, hence the unprivileged child below.
    fs::permissions(dir.path(), fs::perms(0555));

    const UnprivilegedResult child = runUnprivileged([&]() -> int {
        // The child may be another user, who also needs search permission on every folder above
        // this one. Without it the delivery would fail for a reason this test is not about.
        if (access(dir.path().c_str(), X_OK) != 0) {
            std::cerr << dir.path() << " is not reachable for the unprivileged user\n";
            return kUnprivilegedSkip;
        }
        // If the folder can still be written to, the delivery would succeed and prove nothing, so
        // the test is skipped rather than failed.
        if (access(dir.path().c_str(), W_OK) == 0) {
            std::cerr << dir.path() << " stays writable for this user\n";
            return kUnprivilegedSkip;
        }
        // Calls feed::deliver directly, since deliverToFolder would capture the output inside the
        // child and the parent could not check it. The returned status becomes the exit code
        // compared with 1.
        return feed::deliver(json::array({{{"file", "./x.cpp"}}}), dir.str(), "", "");
    });

    if (child.skipped) {
        GTEST_SKIP() << child.skipReason;
    }
    expectFailedWrite({child.exitCode, child.out, child.err}, reportPath.string());
    EXPECT_EQ(readWholeFile(reportPath), "earlier report");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"analysis_report.json"});
}

TEST(ReportFile, SymbolicLinkIsReplacedAndItsTargetLeftAlone) {
    const TempDir dir;
    const fs::path target = dir.write("elsewhere/kept.json", "someone else's file");
    const fs::path reportPath = dir.path() / "analysis_report.json";
    fs::create_symlink(target, reportPath);

    const Delivery delivery = deliverToFolder(json::array(), dir.str());

    EXPECT_EQ(delivery.status, 0);
    EXPECT_EQ(delivery.out, kCompletionLine);
    // is_symlink looks at the link itself, while reading the path follows it. A write through the
    // link would still read back as "[]", so this check and the one on the target's content are
    // what tell the two apart.
    EXPECT_FALSE(fs::is_symlink(reportPath));
    EXPECT_EQ(readWholeFile(reportPath), "[]");
    EXPECT_EQ(readWholeFile(target), "someone else's file");
}

TEST(ReportFile, InvalidUtf8InAFileNameBecomesTheReplacementCharacter) {
    const TempDir dir;
    // 0xFF occurs nowhere in valid UTF-8. The escape ends before "n", which is not a hexadecimal
    // digit. That one byte becomes the three bytes EF BF BD in the file, while the valid é of the
    // error text passes through unchanged.
    const json report = json::array({{{"file", "./bad\xFFname.cpp"},
                                      {"language", 0},
                                      {"result", {{"error", "\xC3\xA9t\xC3\xA9"}}}}});

    const Delivery delivery = deliverToFolder(report, dir.str());

    EXPECT_EQ(delivery.status, 0);
    EXPECT_EQ(delivery.out, kCompletionLine);
    EXPECT_EQ(readWholeFile(dir.path() / "analysis_report.json"),
              "[\n"
              "    {\n"
              "        \"file\": \"./bad\xEF\xBF\xBDname.cpp\",\n"
              "        \"language\": 0,\n"
              "        \"result\": {\n"
              "            \"error\": \"\xC3\xA9t\xC3\xA9\"\n"
              "        }\n"
              "    }\n"
              "]");
}

}  // namespace

namespace {

// A report large enough to be serialised in slices reads exactly as the library's own pretty
// form, whatever the entries hold.
TEST(ReportFile, LargeReportIsSerialisedExactlyAsOneDump) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{1023},
                                    std::size_t{1024}, std::size_t{5001}}) {
        // An explicit array, because a default json value is null and a count of 0 would then be
        // dumped as "null" instead of "[]".
        json report = json::array();
        for (std::size_t i = 0; i < count; ++i) {
            json result;
            // Four shapes take turns: text needing escapes, an invalid byte, empty containers and
            // deep nesting. With 5001 entries each shape comes up at least 1250 times, at many
            // positions in the report.
            switch (i % 4) {
                case 0:
                    result = {{"summary", "line\nbreak \"quoted\" Grüße"},
                              {"issues", json::array({{{"line", i}, {"severity", "low"}}})},
                              {"md5", "abc"}};
                    break;
                case 1:
                    result = {{"error", "API Error: bad \xFF byte"}};
                    break;
                case 2:
                    result = {{"issues", json::array()}, {"empty", json::object()}};
                    break;
                default:
                    result = {{"nested", {{"a", {1, 2, {{"b", nullptr}}}}}}};
            }
            report.push_back({{"file", "./f" + std::to_string(i) + ".cpp"},
                              {"language", static_cast<int>(i % 6)},
                              {"result", result}});
        }
        SCOPED_TRACE(count);
        const TempDir dir;
        ASSERT_EQ(deliverToFolder(report, dir.str()).status, 0);
        // The expected text needs the replace handler: the library's default is to throw on
        // invalid UTF-8, which entries 1, 5, 9 and so on contain.
        EXPECT_EQ(readWholeFile(dir.path() / "analysis_report.json"),
                  report.dump(4, ' ', false, json::error_handler_t::replace));
    }
}

}  // namespace
