#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "review/run_stats.h"

using json = nlohmann::json;

// One file's entry as the run hands it to its outputs: final, and in walk order.
struct ReviewedFile {
    const json& entry;         // {"file", "language", "result"}, exactly as the report holds it
    std::string_view content;  // the bytes that were reviewed; empty when none were read
};

// An output of the run, fed as the run goes: every entry once, in walk order, then finish()
// once. What a sink must know only at the end it keeps small (counts, a short list), never the
// reviews themselves. A sink destroyed without finish() leaves nothing behind.
class ReportSink {
  public:
    virtual ~ReportSink() = default;
    virtual void add(const ReviewedFile& file) = 0;
    // After the last entry, with the run's final counts.
    virtual void finish(const RunSummary& summary) = 0;
};
