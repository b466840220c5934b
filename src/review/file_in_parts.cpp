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
    part.md5 = md5Hex(partText(index));
    return part.md5;
}

void FileInParts::setReview(std::size_t index, json review, FileOutcome outcome) {
    parts[index].review = std::move(review);
    parts[index].outcome = outcome;
    reviewed.fetch_add(1);
}
