#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "review/review_events.h"

// The review's events as the lines a user reads on standard output ("Scanning folder: ...",
// "Analyzing: ...", "  [CACHED] ... (Skipping API call)", "Analyzing took: N ms") and standard
// error (files outside the folder, damaged cache rows, the stop of the requests, the end-of-scan
// lines). Each line is written whole through writeLine(); lines of different threads never mix.
class ConsoleLines : public ReviewEvents {
  public:
    void scanStarted(const std::string& folder) override;
    void fileStarted(const std::string& path) override;
    void partsAnnounced(const std::string& path, std::size_t parts, std::size_t sent) override;
    void fromCache(const std::string& path, bool startSaid) override;
    void outsideFolder(const std::string& path) override;
    void damagedCacheEntry(const std::string& path, const std::string& what) override;
    void requestsStopped(const std::string& why) override;
    void requestAdjusted(const std::string& line) override;
    void scanNote(const std::string& line) override;
    void passFinished(std::chrono::milliseconds elapsed) override;

    // Writes `line` and a line feed to `stream` as one piece: through console::writeLine here.
    virtual void writeLine(std::ostream& stream, std::string_view line);
};
