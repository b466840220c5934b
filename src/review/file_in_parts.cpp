/*
 * Keeps one file's content, its digest and the parts it was cut into, and joins the parts' reviews
 * into one result. Parts are byte ranges of the kept content, so the view partText() returns must
 * not outlive this object. setReview() fills in the parts one by one, and result() is meant to be
 * read once they are all in.
 */
#include "review/file_in_parts.h"

#include <utility>

#include "base/md5.h"

FileInParts::FileInParts(std::string path, Language language, std::string_view content,
                         std::size_t maxPartBytes)
    : path_(std::move(path)),
      language_(language),
      content(content),
      contentDigest(md5Hex(content)) {
    for (const TextPart& part : cutIntoParts(this->content, maxPartBytes)) {
        parts.push_back({part, {}, nullptr});
    }
}

std::string_view FileInParts::partText(std::size_t index) const {
    const TextPart& part = parts[index].part;
    return std::string_view(content).substr(part.begin, part.end - part.begin);
}

const std::string& FileInParts::digestPart(std::size_t index) {
    ReviewedPart& part = parts[index];
    if (part.md5.empty()) {  // not yet hashed for the stat index
        part.md5 = md5Hex(partText(index));
    }
    return part.md5;
}

json FileInParts::result() const {
    const FileOutcome outcome = outcomeOfParts(parts);
    if (outcome == FileOutcome::Planned) {
        return {{"error", "not sent: dry run"}};
    }
    if (outcome == FileOutcome::OverBudget) {
        // The parts that were reviewed are in the cache; the file as a whole was not sent.
        for (const ReviewedPart& part : parts) {
            // The first error in part order stands for the whole file; when no part holds one, the
            // reviews are assembled below.
            if (const auto error = part.review.find("error"); error != part.review.end()) {
                return {{"error", *error}};
            }
        }
    }
    return assemblePartReviews(parts, contentDigest);
}

void FileInParts::setReview(std::size_t index, json review, FileOutcome outcome) {
    parts[index].review = std::move(review);
    parts[index].outcome = outcome;
    // Counted last, so the count never runs ahead of the stored review and outcome.
    reviewed.fetch_add(1);
}
