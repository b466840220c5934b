#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "report/issue_filter.h"
#include "report/report_view.h"
#include "review/report_sink.h"

// A writer that renders each entry from its view (viewEntry()), not from the entry's JSON: fed
// alone, it views each entry itself, with its own filter; behind SharedViews it is handed the
// view that SharedViews made once for all of its writers.
class ViewingSink : public ReportSink {
  public:
    explicit ViewingSink(IssueFilter filter = {}) : filter(std::move(filter)) {}

    // What add() will need of the entry, from its view (nothing when the entry has none: it is
    // not an object with an object "result"). Called as prepare() is.
    virtual std::unique_ptr<PreparedEntry> prepareView(
        const ReviewedFile& file, const std::optional<EntryView>& view) const = 0;
    // The entry in walk order, with what prepareView() made of it.
    virtual void addPrepared(const ReviewedFile& file, PreparedEntry& prepared) = 0;
    // Whether the view must hold the texts (summary, descriptions, fixes); false for a writer
    // that only counts, so that a run without further outputs copies none of them.
    virtual bool needsTexts() const { return true; }

    std::unique_ptr<PreparedEntry> prepare(const ReviewedFile& file) const final;
    void add(const ReviewedFile& file) final;

    // The view of the entry, from its dumped result when it has one (see tallyViewOfDumped).
    static std::optional<EntryView> viewOf(const ReviewedFile& file, const IssueFilter& filter,
                                           bool withTexts);

  protected:
    IssueFilter filter;  // the issues that count, when the sink views the entries itself
};

// Several writers fed as one sink: each entry is viewed once, with `filter`, and the view handed
// to every writer, in their order. finish() is left to each writer, in the order its output is
// due; borrows the writers.
class SharedViews final : public ReportSink {
  public:
    SharedViews(IssueFilter filter, std::vector<ViewingSink*> writers);

    std::unique_ptr<PreparedEntry> prepare(const ReviewedFile& file) const override;
    void add(const ReviewedFile& file) override;
    void finish(const RunSummary& /*summary*/) override {}
    // Whether one of the writers reads the content.
    bool needsContent() const override;
    // When every issue counts and every writer takes them.
    bool takesDumpedReviews() const override;

  private:
    IssueFilter filter;
    std::vector<ViewingSink*> writers;
    bool withTexts = false;  // a writer needs them
};
