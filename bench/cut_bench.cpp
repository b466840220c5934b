// Where files reviewed in parts are cut, measured by what edits cost: for random edits of a
// generated 1 MB C file and of /usr/include/sqlite3.h (libsqlite3-dev), the number of parts whose
// text is new after the edit (what a re-run pays), with the content-defined cutter against a
// baseline cut by offset (the last line end before every REVIEW_MAX_BYTES bytes).
//   edits: one line changed, a block of 40 lines deleted, a top-level construct (column 0
//   after a blank line) moved elsewhere. N random edits of each kind (seeded).
// Then, over the same texts and every header of /usr/include over the limit (real C), how many
// parts are under a sixteenth of the limit, a text's last part excepted: each one a request with
// the whole system prompt for a few lines.
// Usage: reviewer_cut_bench [--edits N]
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_cli.h"
#include "review/part_cutter.h"
#include "support/generated_source.h"

namespace {

using testsupport::Lines;
using Cutter = std::function<std::vector<TextPart>(std::string_view, std::size_t)>;

// The baseline: parts of at most `limit` bytes, each ending at the last line end that fits.
std::vector<TextPart> cutByOffset(std::string_view text, std::size_t limit) {
    // The parts are contiguous and cover the whole text, since each one begins where the last
    // ended. An empty text gives no parts.
    std::vector<TextPart> parts;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = std::min(begin + limit, text.size());
        if (end < text.size()) {
            // The search starts at end - 1 so that a part closed by a line end still fits the
            // limit. With limit 10 and line ends at 4, 9 and 14, the first part is bytes 0 to 9,
            // exactly 10 bytes. If no line end lies at or after begin, the line is longer than the
            // limit and is cut in its middle.
            const std::size_t newline = text.rfind('\n', end - 1);
            if (newline != std::string_view::npos && newline >= begin) {
                end = newline + 1;
            }
        }
        // The last two fields stay 0 because this benchmark reads only begin and end.
        parts.push_back({begin, end, 0, 0});
        begin = end;
    }
    return parts;
}

// Keeps the texts of the parts, not their offsets, so a part that merely shifts after an edit
// still counts as known. Parts with equal text collapse into one entry.
std::set<std::string> partsOf(const Cutter& cut, const std::string& text, std::size_t limit) {
    std::set<std::string> texts;
    for (const TextPart& part : cut(text, limit)) {
        texts.insert(text.substr(part.begin, part.end - part.begin));
    }
    return texts;
}

// The first line never qualifies, having no blank line before it. Any other text in column 0 after
// a blank line does, a comment or a preprocessor line included.
bool topLevelAt(const Lines& lines, std::size_t i) {
    return i > 0 && i < lines.size() && lines[i - 1].empty() && !lines[i].empty() &&
           lines[i][0] != ' ' && lines[i][0] != '\t';
}

// Totals for one kind of edit under one cutter and one limit. overTwo counts edits that gave more
// than two new parts, which an average alone would hide.
struct Tally {
    std::size_t edits = 0;
    std::size_t newParts = 0;
    std::size_t overTwo = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t editsPerKind = 200;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--edits") {
            editsPerKind = std::stoul(bench::optionValue(i, argc, argv));
        }
    }
    std::vector<std::pair<std::string, std::string>> texts = {
        {"generated C, 1 MB", testsupport::joined(testsupport::generatedC(1000000))}};
    // Without the header the benchmark still runs, on the generated text alone.
    if (std::ifstream header("/usr/include/sqlite3.h", std::ios::binary); header) {
        texts.emplace_back("sqlite3.h", std::string(std::istreambuf_iterator<char>(header), {}));
    }
    const std::vector<std::pair<const char*, Cutter>> cutters = {{"by content", cutIntoParts},
                                                                 {"by offset", cutByOffset}};
    std::printf("new parts after a random edit (what a re-run pays), %zu edits of each kind\n",
                editsPerKind);
    for (const auto& [name, text] : texts) {
        const Lines lines = testsupport::splitLines(text);
        // Ascending line indexes, so the construct starting at tops[k] ends just before tops[k +
        // 1].
        std::vector<std::size_t> tops;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (topLevelAt(lines, i)) {
                tops.push_back(i);
            }
        }
        for (const std::size_t limit : {50000u, 20000u}) {
            std::printf("  %s, REVIEW_MAX_BYTES=%zu:\n", name.c_str(), limit);
            for (const auto& [cutterName, cutter] : cutters) {
                const std::set<std::string> known = partsOf(cutter, text, limit);
                // Seeded afresh for each cutter. The draws depend on the text and not on the
                // cutter, so both cutters face the same sequence of edits and their figures can be
                // compared.
                std::mt19937 random(7);
                const auto pick = [&random](std::size_t n) {
                    // The upper bound is inclusive. n must be at least 1, because n - 1 wraps
                    // around for 0.
                    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
                };
                // Each function edits its own copy of the lines, so edits never accumulate and
                // every result is compared with the unedited text.
                const std::vector<std::pair<const char*, std::function<Lines()>>> kinds = {
                    {"one line changed",
                     [&] {
                         Lines l = lines;
                         // Adds 13 bytes without changing the number of lines, so everything after
                         // this line moves by 13 bytes.
                         l[pick(l.size())] += " /* edited */";
                         return l;
                     }},
                    {"40 lines deleted",
                     [&] {
                         Lines l = lines;
                         const auto at =
                             l.begin() + static_cast<std::ptrdiff_t>(pick(l.size() - 40));
                         l.erase(at, at + 40);
                         return l;
                     }},
                    {"construct moved",
                     [&] {
                         Lines l = lines;
                         // The last construct is never the one moved, as tops[k + 1] must exist to
                         // mark its end.
                         const std::size_t k = pick(tops.size() - 1);
                         const std::size_t from = tops[k];
                         const std::size_t to = tops[k + 1];
                         // Copied before the erase, which destroys these lines in l.
                         const Lines moved(l.begin() + static_cast<std::ptrdiff_t>(from),
                                           l.begin() + static_cast<std::ptrdiff_t>(to));
                         l.erase(l.begin() + static_cast<std::ptrdiff_t>(from),
                                 l.begin() + static_cast<std::ptrdiff_t>(to));
                         // The target is drawn as a line index of the unedited text, but the
                         // insertion happens after the erase, so a later target must move up by
                         // the length removed. With from 100 and to 130, target 200 becomes 170.
                         // Targets 100 and 130 both give 100, which puts the construct back where
                         // it was and yields no new part.
                         std::size_t target = tops[pick(tops.size())];
                         target =
                             target > from ? target - std::min(target - from, to - from) : target;
                         l.insert(l.begin() + static_cast<std::ptrdiff_t>(target), moved.begin(),
                                  moved.end());
                         return l;
                     }},
                };
                std::printf("    %-10s (%3zu parts):", cutterName, known.size());
                for (const auto& [kind, make] : kinds) {
                    Tally tally;
                    for (std::size_t e = 0; e < editsPerKind; ++e) {
                        const std::string edited = testsupport::joined(make());
                        std::size_t fresh = 0;
                        // Counts distinct texts absent before the edit. Parts that vanished are
                        // not counted, since a re-run has nothing to pay for them.
                        for (const std::string& part : partsOf(cutter, edited, limit)) {
                            fresh += known.count(part) == 0 ? 1 : 0;
                        }
                        ++tally.edits;
                        tally.newParts += fresh;
                        tally.overTwo += fresh > 2 ? 1 : 0;
                    }
                    std::printf(
                        "  %s %.2f per edit, %.0f %% over 2;", kind,
                        static_cast<double>(tally.newParts) / static_cast<double>(tally.edits),
                        100.0 * static_cast<double>(tally.overTwo) /
                            static_cast<double>(tally.edits));
                }
                std::printf("\n");
            }
        }
    }
    // Small parts, on the texts above and the system's headers.
    std::vector<std::pair<std::string, std::string>> headers;
    std::error_code error;
    // The error_code overloads keep the walk from throwing. A failed start or step ends it with
    // the headers gathered so far, while folders without read permission are skipped. The checks
    // in the body share the variable, but increment sets it anew before the loop condition reads
    // it.
    for (auto entry = std::filesystem::recursive_directory_iterator(
             "/usr/include", std::filesystem::directory_options::skip_permission_denied, error);
         !error && entry != std::filesystem::recursive_directory_iterator();
         entry.increment(error)) {
        if (entry->is_regular_file(error) && entry->path().extension() == ".h" &&
            entry->file_size(error) > 20000) {
            std::ifstream in(entry->path(), std::ios::binary);
            headers.emplace_back(entry->path().string(),
                                 std::string(std::istreambuf_iterator<char>(in), {}));
        }
    }
    std::sort(headers.begin(), headers.end());
    std::printf("parts under a sixteenth of the limit (a text's last excepted):\n");
    for (const std::size_t limit : {50000u, 20000u, 8000u}) {
        // Measures cutIntoParts alone; the baseline has no role in this half.
        const auto tally = [limit](const std::vector<std::pair<std::string, std::string>>& set) {
            std::size_t texts = 0;
            std::size_t parts = 0;
            std::size_t small = 0;
            std::size_t tiny = 0;
            for (const auto& [name, text] : set) {
                // A text within the limit is left out of all four counts.
                if (text.size() <= limit) {
                    continue;
                }
                ++texts;
                const std::vector<TextPart> cut = cutIntoParts(text, limit);
                parts += cut.size();
                // Writing i + 1 < cut.size() leaves out the last part, whose size is just what
                // remained, and also holds for an empty result, where size() - 1 would wrap.
                for (std::size_t i = 0; i + 1 < cut.size(); ++i) {
                    const std::size_t size = cut[i].end - cut[i].begin;
                    // The threshold is 3125, 1250 or 500 bytes for the three limits, so a part
                    // under 100 bytes is counted in both small and tiny.
                    small += size < limit / 16 ? 1 : 0;
                    tiny += size < 100 ? 1 : 0;
                }
            }
            // The order must match the names unpacked from the result in the loop below.
            return std::array<std::size_t, 4>{texts, parts, small, tiny};
        };
        // The pairs hold pointers so that the texts, which may be many megabytes, are not copied.
        for (const auto& [label, set] : {std::pair{"generated C and sqlite3.h", &texts},
                                         std::pair{"headers of /usr/include", &headers}}) {
            const auto [files, parts, small, tiny] = tally(*set);
            std::printf(
                "  REVIEW_MAX_BYTES=%zu, %s: %zu of %zu parts (%zu under 100 bytes) in "
                "%zu files\n",
                limit, label, small, parts, tiny, files);
        }
    }
    return 0;
}
