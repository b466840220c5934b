#pragma once

#include <cstddef>
#include <string_view>

// The length of the well-formed UTF-8 sequence at the start of `text` (1 for an ASCII byte), or
// 0 when there is none there: overlong forms, surrogates and code points above U+10FFFF are not
// well-formed. 0 for an empty text.
std::size_t utf8SequenceLength(std::string_view text);
