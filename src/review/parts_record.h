#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "review/part_review.h"

// What the stat index keeps of a file reviewed in parts: the limit the parts were cut for, then
// each part's bytes, lines and digest, as "limit;begin,end,first,last,md5;...".
std::string partsRecord(std::size_t limit, const std::vector<ReviewedPart>& parts);

// The parts a record names for a file of `size` bytes cut for `limit`; nothing when it names
// none, was cut for another limit, or does not read as partsRecord() writes.
std::optional<std::vector<ReviewedPart>> partsOfRecord(std::string_view text, std::size_t limit,
                                                       std::size_t size);

// A walked path below the folder it was walked from, as the stat index records it.
std::string_view walkedPathBelow(const std::string& folder, const std::string& path);
