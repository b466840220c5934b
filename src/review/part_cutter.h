#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One part of a file reviewed in parts: the bytes [begin, end) of the file, which hold its lines
// firstLine to lastLine (counted from 1). A line cut inside belongs to each part holding a piece
// of it.
struct TextPart {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t firstLine = 1;
    std::size_t lastLine = 1;

    bool operator==(const TextPart&) const = default;
};

// Where a text too large for one request is cut, chosen from the text around each cut and never
// from offsets, so that an edit anywhere changes the part that holds it and seldom more than one
// neighbour: every other part keeps its exact bytes, hence its cache key.
//
// Cuts fall at line starts. A line start is a candidate whose score is a hash of that line's
// own text, raised above every other when the line begins in column 0 after a blank line (a
// top-level construct in every supported language). A candidate is a cut when it has the best
// score of all candidates within a quarter of the limit on either side, so a cut depends only on
// the text near it, and parts are more than a quarter of the limit long. A stretch between
// two such cuts that is still over the limit is halved at its best candidate, recursively, which
// again depends only on the stretch's own text; no halving leaves a part under a sixteenth of
// the limit. A single line over the limit (or one with only lines too short for a part of their
// own beside it) is cut inside the same way at character boundaries, never inside a UTF-8
// sequence (an invalid byte counts as a character of its own). No part but a text's last is
// under a sixteenth of the limit. A text of at most `maxPartBytes` bytes is one part.
std::vector<TextPart> cutIntoParts(std::string_view text, std::size_t maxPartBytes);

// `text` with every line prefixed by its number counted from 1 and ": ". Line ends (CR LF
// included) are kept as they are; a text without a final line feed gets none.
std::string numberLines(std::string_view text);
