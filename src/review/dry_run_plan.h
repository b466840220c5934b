#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "review/report_sink.h"

// A file that a dry run would send, whole or in parts.
struct PlannedFile {
    std::string path;
    std::size_t bytes = 0;      // the file's content
    std::size_t parts = 0;      // parts it is cut into; 0 for a file sent whole
    std::size_t requests = 0;   // requests it would make: 1, or the parts not in the cache
    std::size_t sentBytes = 0;  // of its content, what those requests carry
    std::uint64_t tokens = 0;   // estimated prompt tokens of those requests
};

// What a dry run would send, gathered while the analysis walks, reads, looks up the cache and
// cuts parts exactly as a run does, and stops where a run would make a request. It is a sink of
// the run too: the entries arrive in walk order and put the files in that order, and tell
// which files are not sent and why. Requests are recorded from any worker at once.
class DryRunPlan final : public ReportSink {
  public:
    // Whether a request under `key` is new to the run; false when an earlier file of the run
    // already planned it (a run asks the model once and takes the review from the cache after).
    // `path` is the file, `sentBytes` the content it carries and `tokens` its estimated prompt.
    bool planRequest(const std::string& key, const std::string& path, std::size_t sentBytes,
                     std::uint64_t tokens);
    // `path` of `bytes` is cut into `parts` parts; said before its parts are planned.
    void noteParts(const std::string& path, std::size_t bytes, std::size_t parts);
    // `path` was opened and held nothing; said before its entry comes. A file not sent for
    // want of content and not said so could not be read.
    void noteEmpty(const std::string& path);

    void add(const ReviewedFile& file) override;
    void finish(const RunSummary& /*summary*/) override {}

    // In walk order, once the run is over.
    const std::vector<PlannedFile>& files() const { return planned; }
    std::size_t tooLarge() const { return tooLargeCount; }
    std::size_t empty() const { return emptyCount; }
    std::size_t unreadable() const { return unreadableCount; }

  private:
    std::mutex mutex;
    std::unordered_set<std::string> keys;
    std::unordered_map<std::string, PlannedFile> pending;  // by path, until its entry comes
    std::unordered_set<std::string> emptyFiles;            // by path, until its entry comes
    std::vector<PlannedFile> planned;
    std::size_t tooLargeCount = 0;
    std::size_t emptyCount = 0;
    std::size_t unreadableCount = 0;
};
