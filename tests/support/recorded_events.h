#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "review/review_events.h"

// The review's events as short lines, in the order they came: "scan <folder>", "start <path>",
// "parts <path> <n>" (then ", <k> sent" when the cache holds the others), "cached <path>" (or
// "cached in parts <path>"), "finish <path> <outcome>" (then " <error>" for a file without a
// review), "outside <path>", "damaged <path>: <what>", "stopped <why>", "note <line>", "took". Safe
// to use from every worker.
class RecordedEvents final : public ReviewEvents {
  public:
    void scanStarted(const std::string& folder) override { note("scan " + folder); }
    void fileStarted(const std::string& path) override { note("start " + path); }
    void partsAnnounced(const std::string& path, std::size_t parts, std::size_t sent) override {
        note("parts " + path + " " + std::to_string(parts) +
             (sent < parts ? ", " + std::to_string(sent) + " sent" : ""));
    }
    void fromCache(const std::string& path, bool startSaid) override {
        note((startSaid ? "cached " : "cached in parts ") + path);
    }
    void fileFinished(const std::string& path, FileOutcome outcome,
                      std::string_view error) override;
    void outsideFolder(const std::string& path) override { note("outside " + path); }
    void damagedCacheEntry(const std::string& path, const std::string& what) override {
        note("damaged " + path + ": " + what);
    }
    void requestsStopped(const std::string& why) override { note("stopped " + why); }
    void requestAdjusted(const std::string& line) override { note("adjusted " + line); }
    void scanNote(const std::string& line) override { note("note " + line); }
    void passFinished(std::chrono::milliseconds) override { note("took"); }

    std::vector<std::string> lines() const;
    void clear();

  private:
    void note(std::string line);

    mutable std::mutex mutex;
    std::vector<std::string> recorded;
};

// "reviewed", "cached", "failed", "too large", "not read", "held back", "over budget" or
// "planned".
std::string outcomeName(FileOutcome outcome);
