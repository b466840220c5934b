/*
 * Writes the layout of a file's parts as one string and reads it back, accepting a record only if
 * its parts join without gaps from byte 0 to the file's size. Reviews and outcomes are not
 * recorded, so parts read back have a null review and the default outcome.
 */
#include "review/parts_record.h"

#include <charconv>
#include <system_error>

std::string partsRecord(std::size_t limit, const std::vector<ReviewedPart>& parts) {
    std::string text = std::to_string(limit);
    for (const ReviewedPart& part : parts) {
        text += ';';
        for (const std::size_t number :
             {part.part.begin, part.part.end, part.part.firstLine, part.part.lastLine}) {
            text += std::to_string(number);
            text += ',';
        }
        text += part.md5;
    }
    return text;
}

std::optional<std::vector<ReviewedPart>> partsOfRecord(std::string_view text, std::size_t limit,
                                                       std::size_t size) {
    // Takes a number and the `end` mark after it off the front of `text`; a sign, an overflow or a
    // missing mark fails and leaves `text` as it was.
    const auto number = [&text](std::size_t& value, char end) {
        const auto [next, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        const std::size_t used = static_cast<std::size_t>(next - text.data());
        if (error != std::errc() || used >= text.size() || text[used] != end) {
            return false;
        }
        text.remove_prefix(used + 1);
        return true;
    };
    std::size_t recordedLimit = 0;
    if (!number(recordedLimit, ';') || recordedLimit != limit) {
        return std::nullopt;
    }
    std::vector<ReviewedPart> parts;
    std::size_t covered = 0;
    while (!text.empty()) {
        ReviewedPart part;
        // The order of these calls is the order of the fields, since each one consumes its own.
        // For 300 bytes, parts 0,150 and 150,300 move `covered` from 0 to 150 to 300.
        if (!number(part.part.begin, ',') || !number(part.part.end, ',') ||
            !number(part.part.firstLine, ',') || !number(part.part.lastLine, ',') ||
            text.size() < 32 || part.part.begin != covered || part.part.end <= part.part.begin) {
            return std::nullopt;
        }
        // No mark ends the digest, only its length of 32.
        part.md5 = std::string(text.substr(0, 32));
        text.remove_prefix(32);
        if (!text.empty() && !text.starts_with(';')) {
            return std::nullopt;
        }
        if (!text.empty()) {
            text.remove_prefix(1);
        }
        covered = part.part.end;
        parts.push_back(std::move(part));
    }
    if (parts.size() < 2 || covered != size) {
        return std::nullopt;
    }
    return parts;
}

// The result points into `path` and must not outlive it.
std::string_view walkedPathBelow(const std::string& folder, const std::string& path) {
    std::string_view below(path);
    if (below.starts_with(folder)) {
        below.remove_prefix(folder.size());
    }
    while (below.starts_with('/')) {
        below.remove_prefix(1);
    }
    return below;
}
