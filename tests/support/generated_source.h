#pragma once

// Sources for the tests of files reviewed in parts: a large generated C file and the edits a
// re-run must pay for only where they happened.

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

using Lines = std::vector<std::string>;

std::string joined(const Lines& lines);  // every line followed by a line feed
Lines splitLines(const std::string& text);

// About `bytes` of C: functions of every length, comments, declarations and macros, separated by
// blank lines as people write them, and a few long runs without any.
Lines generatedC(std::size_t bytes);

struct Edit {
    const char* name;
    std::function<void(Lines&)> apply;
};
// One line changed at the top, in the middle and at the end; three lines inserted at the top; a
// block of 40 lines deleted; a top-level construct moved; text appended.
const std::vector<Edit>& edits();

}  // namespace testsupport
