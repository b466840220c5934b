#pragma once

#include <cstdint>
#include <string_view>

// A guess at how many tokens the byte-pair tokenizers of chat models make of source text,
// without their vocabulary: a word or number costs by its length, a space before a word belongs
// to it, a line break with the indentation after it is one token, punctuation costs about one
// token per three characters and every character beyond ASCII one of its own. Measured over C
// and PHP projects it stays within about a tenth of a real tokenizer's count for a whole project;
// a single short text may be further off.
std::uint64_t estimateTokens(std::string_view text);
