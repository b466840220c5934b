#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "report/severity.h"
#include "review/report_sink.h"

// What the model requests of a run came to, read off its entries.
struct ModelOutcome {
    std::size_t reviewed = 0;  // entries holding a review, from the model or the cache
    std::size_t failed = 0;    // entries holding an "API Error: "
    std::string lastError;     // the last of those, in walk order
};

// The little the end of a run needs to know of its entries, counted as they stream by: the
// issues by severity (for the gate and the closing summary line) and the model outcome.
class RunTally final : public ReportSink {
  public:
    std::unique_ptr<PreparedEntry> prepare(const ReviewedFile& file) const override;
    void add(const ReviewedFile& file) override;
    void finish(const RunSummary& /*summary*/) override {}

    const SeverityCounts& issues() const { return counts; }
    const ModelOutcome& outcome() const { return model; }

  private:
    SeverityCounts counts;
    ModelOutcome model;
};
