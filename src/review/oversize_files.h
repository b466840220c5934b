#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The files that were not sent because they exceed REVIEW_MAX_BYTES, gathered from every worker
// for the one line that names them after the scan: each has an error entry in the report, but a
// report alone does not show that part of a project went unreviewed.
class OversizeFiles {
  public:
    // Safe to call from several threads at once.
    void add(const std::string& path, std::uintmax_t size);

    // "2 files not sent for their size (over REVIEW_MAX_BYTES=50000 bytes): ./a.c (80000 bytes),
    // ./b.c (60000 bytes); REVIEW_LARGE_FILES=split reviews them in parts", naming the three
    // largest (then "…"); empty when there were none. With `splitLimit` (files are reviewed in
    // parts up to that size) the line names that limit instead and gives no hint.
    std::string summaryLine(std::size_t limit, std::optional<std::size_t> splitLimit = {}) const;

  private:
    mutable std::mutex mutex;
    std::size_t count = 0;
    std::vector<std::pair<std::uintmax_t, std::string>> largest;  // largest first, at most 3
};
