#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "review/file_outcome.h"
#include "review/part_review.h"
#include "scan/language.h"

using json = nlohmann::json;

// A file over the size limit reviewed in parts: its content, its parts and what came back for
// each. Each part is reviewed by one worker, and different parts by different workers at once;
// the result is read once every part has been reviewed.
class FileInParts {
  public:
    // Cuts `content` into parts of at most `maxPartBytes` bytes.
    FileInParts(std::string path, Language language, std::string_view content,
                std::size_t maxPartBytes);

    const std::string& path() const { return path_; }
    Language language() const { return language_; }
    std::size_t partCount() const { return parts.size(); }

    // The part's text, and its digest (computed here, by the worker of the part).
    std::string_view partText(std::size_t index) const;
    const std::string& digestPart(std::size_t index);
    // What came back for the part.
    void setReview(std::size_t index, json review, FileOutcome outcome);

    // Runs `say` for the first call only, when the line that names the file and its parts is
    // due; a later call returns once that has run, so that no part is sent before the line.
    template <typename Say>
    void announce(Say&& say) {
        const std::lock_guard lock(announcing);
        if (!announced) {
            announced = true;
            say();
        }
    }

    // Whether every part has its review (none was left out by an exception).
    bool complete() const { return reviewed.load() == parts.size(); }
    // The file's outcome (see outcomeOfParts) and its result: assemblePartReviews(), but for a
    // file only planned ({"error": "not sent: dry run"}) or kept back by the budget (the first
    // part's error as it stands).
    FileOutcome outcome() const { return outcomeOfParts(parts); }
    json result() const;
    // The parts, with the digests computed so far.
    const std::vector<ReviewedPart>& reviewedParts() const { return parts; }
    // The content, for the entry; the file is done with it.
    std::string takeContent() { return std::move(content); }

  private:
    std::string path_;
    Language language_;
    std::string content;
    std::string contentDigest;
    std::vector<ReviewedPart> parts;
    std::atomic<std::size_t> reviewed{0};
    std::mutex announcing;
    bool announced = false;  // under `announcing`
};
