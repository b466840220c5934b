#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Compact JSON text in the form the JSON library's dump() writes it ("dump form"): no blanks
// outside strings; the members of each object in ascending byte order of their names, each name
// once; strings of well-formed UTF-8 with only the escapes the library writes (\" \\ \b \f \n \r
// \t, and \u00xx in lower-case hex for the other control characters); integers without a plus
// sign or leading zeros and within 64 bits, no "-0", no fraction or exponent. Read back and
// dumped again, such text gives itself byte for byte, so a stored review in this form can be
// handed to the writers without being read into the library's values.

// `text` with its member `name` set to the string `value` (both free of anything to escape), in
// dump form, when `text` is an object in dump form that nests at most `maxDepth` objects and
// arrays inside each other, whose names need no escapes and none of which is `refused`. Nothing
// otherwise: the caller reads the text with the library instead, which decides what it is.
std::optional<std::string> dumpedObjectWith(std::string_view text, std::string_view name,
                                            std::string_view value, std::string_view refused,
                                            int maxDepth);

// Where the value that starts at `at` in dump-form text ends (one past its last byte).
std::size_t endOfDumpedValue(std::string_view text, std::size_t at);

// Where the string whose opening quote is at `at` in dump-form text ends (one past its closing
// quote).
std::size_t endOfDumpedString(std::string_view text, std::size_t at);
