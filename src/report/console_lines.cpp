/*
 * Formats each review event as one string and hands it to the virtual writeLine(), so overriding
 * that single method redirects all the output. Progress goes to std::cout and notices to
 * std::cerr; the class keeps no state between events.
 */
#include "report/console_lines.h"

#include <iostream>

#include "base/console.h"
#include "scan/source_file.h"

void ConsoleLines::scanStarted(const std::string& folder) {
    writeLine(std::cout, "Scanning folder: " + folder + "...");
}

void ConsoleLines::fileStarted(const std::string& path) {
    writeLine(std::cout, "Analyzing: " + path);
}

// With 5 parts of which 2 are sent the line ends in "(5 parts, 2 sent)"; with all 5 sent it ends
// in "(5 parts)".
void ConsoleLines::partsAnnounced(const std::string& path, std::size_t parts, std::size_t sent) {
    std::string line = "Analyzing: " + path + " (" + std::to_string(parts) + " parts";
    if (sent < parts) {
        line += ", " + std::to_string(sent) + " sent";  // the cache holds the others
    }
    writeLine(std::cout, line + ")");
}

// `startSaid` tells that the "Analyzing" line is already out, so that it is not printed twice.
void ConsoleLines::fromCache(const std::string& path, bool startSaid) {
    const std::string cached = "  [CACHED] " + path + " (Skipping API call)";
    // The two lines of a file in parts, kept together.
    writeLine(std::cout, startSaid ? cached : "Analyzing: " + path + "\n" + cached);
}

void ConsoleLines::outsideFolder(const std::string& path) {
    writeLine(std::cerr, std::string(kOutsideFolderNotice) + path);
}

void ConsoleLines::damagedCacheEntry(const std::string& path, const std::string& what) {
    writeLine(std::cerr, "Ignoring damaged cache entry for " + path + ": " + what);
}

void ConsoleLines::requestsStopped(const std::string& why) {
    writeLine(std::cerr, why);
}

void ConsoleLines::requestAdjusted(const std::string& line) {
    writeLine(std::cerr, line);
}

void ConsoleLines::scanNote(const std::string& line) {
    writeLine(std::cerr, line);
}

void ConsoleLines::passFinished(std::chrono::milliseconds elapsed) {
    writeLine(std::cout, "Analyzing took: " + std::to_string(elapsed.count()) + " ms");
}

void ConsoleLines::writeLine(std::ostream& stream, std::string_view line) {
    // The qualification is needed: a plain writeLine() here would find this method and recurse.
    console::writeLine(stream, line);
}
