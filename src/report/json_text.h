#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

// Pieces of pretty-printed JSON documents written one element at a time. A pretty dump of an
// element nested in arrays and objects is the element's own pretty dump with every line moved
// in by the nesting's indentation (JSON strings hold no raw line feeds, so every "\n" is a line
// break); bytes that are not valid UTF-8 become U+FFFD, as in the writers' whole dumps.

// Appends `text` to `out` with `spaces` spaces before each of its lines.
void appendIndented(std::string& out, std::string_view text, std::size_t spaces);

// `value` dumped with `indent` (-1: compact), invalid UTF-8 replaced.
std::string dumpReplacing(const json& value, int indent);

// One entry of the report file (an array dumped with indent 4): its text as it stands there,
// from the first of its indentation to its closing brace, without the separator.
std::string reportFileEntryText(const json& entry);
// The same for an entry without "result" whose result is `dumpedResult`, text in dump form
// (base/dumped_json.h): what the entry with that result read into it would give.
std::string reportFileEntryText(const json& entry, std::string_view dumpedResult);
// `entry` with the member "result" given as `dumpedResult` (see above), dumped with `indent`
// (-1: compact).
std::string dumpWithResult(const json& entry, std::string_view dumpedResult, int indent);
