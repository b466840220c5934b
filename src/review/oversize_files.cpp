#include "review/oversize_files.h"

#include <algorithm>

namespace {

constexpr std::size_t kFilesNamed = 3;

// Larger first; among equal sizes the path decides, so the line does not depend on the order in
// which the workers finished.
bool before(const std::pair<std::uintmax_t, std::string>& a,
            const std::pair<std::uintmax_t, std::string>& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
}

}  // namespace

void OversizeFiles::add(const std::string& path, std::uintmax_t size) {
    const std::lock_guard lock(mutex);
    ++count;
    std::pair<std::uintmax_t, std::string> file(size, path);
    if (largest.size() == kFilesNamed && !before(file, largest.back())) {
        return;
    }
    largest.insert(std::upper_bound(largest.begin(), largest.end(), file, before), std::move(file));
    if (largest.size() > kFilesNamed) {
        largest.pop_back();
    }
}

std::string OversizeFiles::summaryLine(std::size_t limit,
                                       std::optional<std::size_t> splitLimit) const {
    const std::lock_guard lock(mutex);
    if (count == 0) {
        return {};
    }
    std::string line =
        std::to_string(count) +
        (count == 1 ? " file not sent for its size" : " files not sent for their size") +
        " (over " +
        (splitLimit ? "REVIEW_SPLIT_MAX_BYTES=" + std::to_string(*splitLimit)
                    : "REVIEW_MAX_BYTES=" + std::to_string(limit)) +
        " bytes): ";
    for (std::size_t i = 0; i < largest.size(); ++i) {
        line += (i == 0 ? "" : ", ") + largest[i].second + " (" + std::to_string(largest[i].first) +
                " bytes)";
    }
    if (count > largest.size()) {
        line += ", …";
    }
    // Files already reviewed in parts where they could be: only the larger ones are left.
    return splitLimit ? line : line + "; REVIEW_LARGE_FILES=split reviews them in parts";
}
