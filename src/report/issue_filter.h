#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "scan/change_set.h"

using json = nlohmann::json;

// The usable line of an issue: an integer from 1 to 2^31 - 1. A string, a fraction, 0 or a
// negative number gives none.
std::optional<long> issueLine(const json& issue);

// Which issues of a report count in the outputs that judge a run: the SARIF log, the Markdown
// summary, the severity gate and the HTML page. A default-made filter lets every issue count;
// one made from a change set asks it, under REVIEW_FILTER's mode, about each issue's file and
// line. Cheap to copy; safe to ask from several threads.
class IssueFilter {
  public:
    IssueFilter() = default;
    // `folder` is the folder as given, the prefix of every "file" in the report.
    IssueFilter(std::shared_ptr<const ChangeSet> changes, FilterMode mode, std::string folder);

    // Whether the issue (an element of a review's "issues") of the report's `file` counts.
    bool counts(std::string_view file, const json& issue) const;

    // False when every issue counts whatever its file and line.
    bool leavesOut() const { return changes != nullptr && mode != FilterMode::NoFilter; }
    // The change the run reviewed, or nullptr when it reviewed every file.
    const ChangeSet* changeSet() const { return changes.get(); }
    FilterMode filterMode() const { return mode; }

    // Where the issues that count lie, under the mode: "on changed lines", "within the diff's
    // hunks" or "in changed files".
    std::string_view countedWhere() const;

    // The end-of-run line when issues were left out, without its line feed, e.g.
    // "REVIEW_FILTER=added: 12 of 40 issues lie on changed lines; the others are left out of the
    // SARIF log, the Markdown summary and the gate"; empty when `counted` equals `total`.
    std::string leftOutLine(std::size_t counted, std::size_t total) const;

  private:
    std::shared_ptr<const ChangeSet> changes;
    FilterMode mode = FilterMode::NoFilter;
    std::string folder;
};
