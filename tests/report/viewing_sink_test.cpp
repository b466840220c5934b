// One view per entry for every writer behind SharedViews: the texts are in it when a writer
// needs them, and left out when every writer only counts; the counts are the same either way.
#include "report/viewing_sink.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/run_tally.h"

namespace {

// Keeps the summaries and descriptions of the views it is handed.
class TextWriter final : public ViewingSink {
  public:
    explicit TextWriter(bool needs) : needs(needs) {}

    struct Seen final : PreparedEntry {
        std::string texts;
    };
    std::unique_ptr<PreparedEntry> prepareView(
        const ReviewedFile& /*file*/, const std::optional<EntryView>& view) const override {
        auto seen = std::make_unique<Seen>();
        if (view) {
            seen->texts = view->summary;
            for (const IssueView& issue : view->issues) {
                seen->texts += "|" + issue.description;
            }
        }
        return seen;
    }
    void addPrepared(const ReviewedFile& /*file*/, PreparedEntry& prepared) override {
        texts.push_back(static_cast<Seen&>(prepared).texts);
    }
    void finish(const RunSummary& /*summary*/) override {}
    bool needsTexts() const override { return needs; }

    std::vector<std::string> texts;

  private:
    bool needs;
};

TEST(SharedViews, TheTextsAreThereOnlyWhenAWriterNeedsThem) {
    const json entry = {{"file", "./a.cpp"},
                        {"language", 0},
                        {"result",
                         {{"summary", "S"},
                          {"issues", json::array({{{"severity", "high"}, {"description", "D"}},
                                                  {{"severity", "low"}, {"description", "E"}}})}}}};
    for (const bool needed : {true, false}) {
        SCOPED_TRACE(needed);
        RunTally tally;
        TextWriter writer(needed);
        SharedViews views({}, {&tally, &writer});
        const ReviewedFile file{entry, {}, FileOutcome::FromCache};
        const std::unique_ptr<PreparedEntry> prepared = views.prepare(file);
        views.add({entry, {}, FileOutcome::FromCache, prepared.get()});
        EXPECT_EQ(writer.texts, std::vector<std::string>{needed ? "S|D|E" : "||"});
        EXPECT_EQ(tally.issues().total(), 2u);
        EXPECT_EQ(tally.countedIssues()[Severity::High], 1u);
        EXPECT_EQ(tally.outcome().reviewed, 1u);
    }
}

}  // namespace
