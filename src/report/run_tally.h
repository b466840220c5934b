#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "report/issue_filter.h"
#include "report/severity.h"
#include "report/viewing_sink.h"
#include "review/report_sink.h"

// What the model requests of a run came to, read off its entries.
struct ModelOutcome {
    std::size_t reviewed = 0;  // files with a review, from the model or the cache
    std::size_t failed = 0;    // files sent whose request or reply failed
    std::size_t heldBack = 0;  // files not sent once the model requests had stopped or the
                               // budget was spent
    std::string lastError;     // the error of the last failed file, in walk order
};

// The little the end of a run needs to know of its entries, counted as they stream by: the
// issues by severity (for the closing summary line), those of them that `filter` lets count (for
// the gate) and the model outcome.
class RunTally final : public ViewingSink {
  public:
    explicit RunTally(IssueFilter filter = {}) : ViewingSink(std::move(filter)) {}

    std::unique_ptr<PreparedEntry> prepareView(const ReviewedFile& file,
                                               const std::optional<EntryView>& view) const override;
    void addPrepared(const ReviewedFile& file, PreparedEntry& prepared) override;
    bool needsTexts() const override { return false; }  // it counts
    void finish(const RunSummary& /*summary*/) override {}
    // It reads only the severities, which the dumped text gives when every issue counts.
    bool takesDumpedReviews() const override { return !filter.leavesOut(); }

    const SeverityCounts& issues() const { return counts; }
    const SeverityCounts& countedIssues() const { return counted; }
    const ModelOutcome& outcome() const { return model; }

  private:
    SeverityCounts counts;
    SeverityCounts counted;
    ModelOutcome model;
};
