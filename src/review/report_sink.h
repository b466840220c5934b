#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/exit_status.h"
#include "review/file_outcome.h"
#include "review/run_stats.h"

using json = nlohmann::json;

// What a sink renders of one entry ahead of add(), on the worker that completed the entry, so
// that the ordered add() only appends bytes. Each sink defines its own kind.
struct PreparedEntry {
    virtual ~PreparedEntry() = default;
};

// One file's entry as the run hands it to its outputs: final, and in walk order.
struct ReviewedFile {
    const json& entry;         // {"file", "language", "result"}, exactly as the report holds it
    std::string_view content;  // the bytes that were reviewed; empty when none were read
    FileOutcome outcome = FileOutcome::Reviewed;  // what became of the file
    // In add(): what this sink's prepare() returned for the entry (nullptr when it made nothing).
    PreparedEntry* prepared = nullptr;
    // A cached review kept as its stored text, in dump form with its "md5" (base/dumped_json.h),
    // holding no "error": then `entry` has no "result" and this stands for it. Only ever set
    // when every sink of the run takesDumpedReviews().
    std::string_view dumpedResult = {};
};

// An output of the run, fed as the run goes: every entry once, in walk order, then finish()
// once. What a sink must know only at the end it keeps small (counts, a short list), never the
// reviews themselves. A sink destroyed without finish() leaves nothing behind.
class ReportSink {
  public:
    virtual ~ReportSink() = default;

    // Renders, on a worker thread, what add() will need of the entry. Called for entries in any
    // order and for several at once, so it may only read what the sink never changes. The
    // default renders nothing.
    virtual std::unique_ptr<PreparedEntry> prepare(const ReviewedFile& /*file*/) const {
        return nullptr;
    }
    // Entries in walk order, one call at a time (not always on the same thread).
    virtual void add(const ReviewedFile& file) = 0;
    // After the last entry, with the run's final counts.
    virtual void finish(const RunSummary& summary) = 0;
    // After finish(): Success, or Failure when the output could not be delivered (its line is
    // written then).
    virtual ExitStatus exitStatus() const { return ExitStatus::Success; }
    // Whether add() reads ReviewedFile::content. Then every file is read for it, even one whose
    // stats prove it unchanged since its last review.
    virtual bool needsContent() const { return false; }
    // Whether prepare() and add() read ReviewedFile::dumpedResult when it is set. When every
    // sink does, a cached review in dump form is handed on as its text, never read into values.
    virtual bool takesDumpedReviews() const { return false; }
};
