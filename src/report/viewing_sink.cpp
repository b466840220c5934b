/*
 * Renders report entries in two steps: prepare() turns an entry into a view and then into a
 * writer's own PreparedEntry, and add() hands that to addPrepared(). An entry that arrives without
 * a prepared part is prepared on the spot. SharedViews does the same for several writers at once,
 * with one view and one prepared part per writer, matched by position.
 */
#include "report/viewing_sink.h"

#include <algorithm>
#include <utility>

namespace {

// Every writer's rendering of one entry.
struct SharedEntry final : PreparedEntry {
    std::vector<std::unique_ptr<PreparedEntry>> byWriter;
};

}  // namespace

std::optional<EntryView> ViewingSink::viewOf(const ReviewedFile& file, const IssueFilter& filter,
                                             bool withTexts) {
    // The tally takes neither the filter nor withTexts, so takesDumpedReviews() accepts dumped
    // results only when the filter leaves nothing out.
    if (!file.dumpedResult.empty()) {
        return tallyViewOfDumped(file.entry, file.outcome, file.dumpedResult);
    }
    return viewEntry(file.entry, file.outcome, filter, withTexts);
}

std::unique_ptr<PreparedEntry> ViewingSink::prepare(const ReviewedFile& file) const {
    return prepareView(file, viewOf(file, filter, needsTexts()));
}

// The parameter has been moved from by the time withTexts is computed, so the member is read
// through this->writers. One writer that needs texts makes the shared view carry them for all.
SharedViews::SharedViews(IssueFilter filter, std::vector<ViewingSink*> writers)
    : filter(std::move(filter)),
      writers(std::move(writers)),
      withTexts(std::any_of(this->writers.begin(), this->writers.end(),
                            [](const ViewingSink* writer) { return writer->needsTexts(); })) {}

void ViewingSink::add(const ReviewedFile& file) {
    if (file.prepared != nullptr) {
        addPrepared(file, *file.prepared);
        return;
    }
    const std::unique_ptr<PreparedEntry> own = prepare(file);
    addPrepared(file, *own);
}

std::unique_ptr<PreparedEntry> SharedViews::prepare(const ReviewedFile& file) const {
    const std::optional<EntryView> view = ViewingSink::viewOf(file, filter, withTexts);
    auto shared = std::make_unique<SharedEntry>();
    shared->byWriter.reserve(writers.size());
    for (const ViewingSink* writer : writers) {
        shared->byWriter.push_back(writer->prepareView(file, view));
    }
    return shared;
}

bool SharedViews::needsContent() const {
    return std::any_of(writers.begin(), writers.end(),
                       [](const ViewingSink* writer) { return writer->needsContent(); });
}

bool SharedViews::takesDumpedReviews() const {
    return !filter.leavesOut() &&
           std::all_of(writers.begin(), writers.end(),
                       [](const ViewingSink* writer) { return writer->takesDumpedReviews(); });
}

void SharedViews::add(const ReviewedFile& file) {
    std::unique_ptr<PreparedEntry> own;
    PreparedEntry* prepared = file.prepared;
    if (prepared == nullptr) {
        own = prepare(file);
        prepared = own.get();
    }
    // The cast and the index hold only for an entry prepared with these writers in this order:
    // byWriter[i] belongs to writers[i].
    auto& shared = static_cast<SharedEntry&>(*prepared);
    for (std::size_t i = 0; i < writers.size(); ++i) {
        writers[i]->addPrepared(file, *shared.byWriter[i]);
    }
}
