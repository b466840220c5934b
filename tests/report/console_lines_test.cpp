// The review's events become the console lines a user reads, byte for byte, each on its stream.
#include "report/console_lines.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Runs as a table: a case holds one call on ConsoleLines and the full text expected on each
// stream, so a line sent to the wrong stream fails twice, once as missing and once as surplus.
// fromCache appears with both values of its flag: with true just the cached line comes out, with
// false the Analyzing line is printed ahead of it.
TEST(ConsoleLines, EachEventIsItsLineOnItsStream) {
    const struct {
        std::function<void(ConsoleLines&)> event;
        std::string out;
        std::string err;
    } cases[] = {
        {[](ConsoleLines& lines) { lines.scanStarted("./src"); }, "Scanning folder: ./src...\n",
         ""},
        {[](ConsoleLines& lines) { lines.fileStarted("./a.cpp"); }, "Analyzing: ./a.cpp\n", ""},
        {[](ConsoleLines& lines) { lines.partsAnnounced("./big.c", 3, 3); },
         "Analyzing: ./big.c (3 parts)\n", ""},
        {[](ConsoleLines& lines) { lines.partsAnnounced("./big.c", 11, 1); },
         "Analyzing: ./big.c (11 parts, 1 sent)\n", ""},
        {[](ConsoleLines& lines) { lines.fromCache("./a.cpp", true); },
         "  [CACHED] ./a.cpp (Skipping API call)\n", ""},
        {[](ConsoleLines& lines) { lines.fromCache("./big.c", false); },
         "Analyzing: ./big.c\n  [CACHED] ./big.c (Skipping API call)\n", ""},
        {[](ConsoleLines& lines) { lines.passFinished(std::chrono::milliseconds(1234)); },
         "Analyzing took: 1234 ms\n", ""},
        {[](ConsoleLines& lines) { lines.outsideFolder("./l.h"); }, "",
         "Skipping symbolic link to a file outside the folder: ./l.h\n"},
        {[](ConsoleLines& lines) { lines.damagedCacheEntry("./a.cpp", "parse error"); }, "",
         "Ignoring damaged cache entry for ./a.cpp: parse error\n"},
        {[](ConsoleLines& lines) { lines.requestsStopped("no further file is sent"); }, "",
         "no further file is sent\n"},
        {[](ConsoleLines& lines) { lines.scanNote("2 files not sent for their size"); }, "",
         "2 files not sent for their size\n"},
        // Only the lines of today: a file's end says nothing on the console.
        {[](ConsoleLines& lines) {
             // Even an outcome that comes with a reason, such as HeldBack, must leave both streams
             // empty.
             lines.fileFinished("./a.cpp", FileOutcome::HeldBack, "API Error: not sent: x");
         },
         "", ""},
    };
    for (const auto& c : cases) {
        // A fresh object per case keeps whatever an earlier event left behind from changing this
        // one's output.
        ConsoleLines lines;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        c.event(lines);
        // Both captures end before the first EXPECT, because GoogleTest prints failures to stdout
        // and a message raised during the capture would land in the text being compared.
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
}

}  // namespace
