#include "review/part_cutter.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "base/utf8.h"

namespace {

// A place where the text may be cut, before the byte at `position`; the higher the score, the
// better the place.
struct Candidate {
    std::size_t position;
    std::uint64_t score;
};

// Set in the score of a preferred place, so that it beats every other.
constexpr std::uint64_t kPreferred = std::uint64_t{1} << 63;

// The mean distance between the cuts chosen by content, and the least one, as fractions of the
// limit: parts mostly well below it, so that few need halving, yet seldom tiny.
constexpr std::size_t kSpacingDivisor = 3;
constexpr std::size_t kMinimumDivisor = 16;

// Bytes hashed before a place inside a line: enough to tell places apart, few enough that an
// edit moves only the scores right after it.
constexpr std::size_t kInLineContext = 16;

std::uint64_t hashOf(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a, then a final mix
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    return hash >> 1;  // leaves the preferred bit free
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

bool isBlank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), isSpace);
}

// Every line start after the first, scored by the text from there to the end of the next line
// (so that equal lines such as "/*" still get different scores); `topLevel` when the line
// begins in column 0 right after a blank line.
struct LineStart {
    std::size_t position;
    std::uint64_t hash;
    bool topLevel;
};

// Bytes hashed from a line start: enough to tell lines apart.
constexpr std::size_t kLineContext = 256;

std::vector<LineStart> lineStarts(std::string_view text) {
    std::vector<LineStart> starts;
    std::size_t previousStart = 0;
    std::size_t newline = text.find('\n');
    while (newline != std::string_view::npos && newline + 1 < text.size()) {
        const std::size_t start = newline + 1;
        const std::size_t next = text.find('\n', start);
        const std::size_t lineEnd = next == std::string_view::npos ? text.size() : next;
        const std::size_t nextEnd = next == std::string_view::npos
                                        ? text.size()
                                        : std::min(text.find('\n', next + 1), text.size());
        const std::string_view line = text.substr(start, lineEnd - start);
        const std::string_view previous = text.substr(previousStart, newline - previousStart);
        starts.push_back({start,
                          hashOf(text.substr(start, std::min(nextEnd - start, kLineContext))),
                          !line.empty() && !isSpace(line.front()) && isBlank(previous)});
        previousStart = start;
        newline = next;
    }
    return starts;
}

// The top-level line starts where the text is cut whatever lies beyond them. Each one is
// chosen by its own hash with a chance proportional to the length of the construct it begins
// (up to the next top-level line start), so that a cut falls on average every `spacing` bytes
// whatever the size of the constructs, and whether a line start is chosen depends only on the
// construct it begins: a construct moved elsewhere takes its choice along. Of two chosen less
// than `minimum` apart, the later one is dropped, and so is one closer than that to either end.
std::vector<std::size_t> naturalCuts(const std::vector<LineStart>& starts, std::size_t textSize,
                                     std::size_t spacing, std::size_t minimum) {
    std::vector<const LineStart*> topLevel;
    for (const LineStart& start : starts) {
        if (start.topLevel) {
            topLevel.push_back(&start);
        }
    }
    std::vector<std::size_t> cuts;
    std::optional<std::size_t> previousChosen;
    for (std::size_t i = 0; i < topLevel.size(); ++i) {
        const std::size_t position = topLevel[i]->position;
        const std::uint64_t construct =
            (i + 1 < topLevel.size() ? topLevel[i + 1]->position : textSize) - position;
        // hash / 2^63 < construct / spacing, in integers: both sides stay below 2^63.
        const bool chosen =
            construct >= spacing || (topLevel[i]->hash >> 31) * spacing < (construct << 32);
        if (!chosen) {
            continue;
        }
        const bool crowded = previousChosen && position - *previousChosen < minimum;
        previousChosen = position;
        if (!crowded && position >= minimum && textSize - position >= minimum) {
            cuts.push_back(position);
        }
    }
    return cuts;
}

// Every character boundary inside [begin, end), a stretch within one line, scored by the bytes
// just before it; preferred after a space or a separator, so that words are seldom split.
std::vector<Candidate> characterCandidates(std::string_view text, std::size_t begin,
                                           std::size_t end) {
    std::vector<Candidate> candidates;
    std::size_t position = begin;
    while (position < end) {
        const std::size_t length = utf8SequenceLength(text.substr(position, end - position));
        position += length == 0 ? 1 : length;
        if (position >= end) {
            break;
        }
        const std::size_t from = std::max(begin, position - std::min(position, kInLineContext));
        const char before = text[position - 1];
        const bool separator = isSpace(before) || before == ',' || before == ';';
        candidates.push_back(
            {position, hashOf(text.substr(from, position - from)) | (separator ? kPreferred : 0)});
    }
    return candidates;
}

// Whether candidate `a` is a better place than `b`: a higher score, or the earlier of two equal.
bool better(const std::vector<Candidate>& candidates, std::size_t a, std::size_t b) {
    return candidates[a].score > candidates[b].score ||
           (candidates[a].score == candidates[b].score && a < b);
}

// The best candidate of any index range, in logarithmic time, so that halving a long stretch
// over and over stays linear-logarithmic however lopsided the halves are.
class BestCandidate {
  public:
    explicit BestCandidate(const std::vector<Candidate>& candidates)
        : candidates(candidates), size(candidates.size()), tree(2 * candidates.size()) {
        for (std::size_t i = 0; i < size; ++i) {
            tree[size + i] = i;
        }
        for (std::size_t node = size - 1; node > 0; --node) {
            tree[node] = pick(tree[2 * node], tree[2 * node + 1]);
        }
    }

    // The index of the best candidate with a position in [low, high], or none.
    std::optional<std::size_t> in(std::size_t low, std::size_t high) const {
        const auto byPosition = [](const Candidate& c, std::size_t p) { return c.position < p; };
        std::size_t first =
            std::lower_bound(candidates.begin(), candidates.end(), low, byPosition) -
            candidates.begin();
        std::size_t last =
            std::lower_bound(candidates.begin(), candidates.end(), high + 1, byPosition) -
            candidates.begin();
        if (first >= last) {
            return std::nullopt;
        }
        std::size_t best = first;
        for (first += size, last += size; first < last; first /= 2, last /= 2) {
            if (first % 2 == 1) {
                best = pick(best, tree[first++]);
            }
            if (last % 2 == 1) {
                best = pick(best, tree[--last]);
            }
        }
        return best;
    }

  private:
    std::size_t pick(std::size_t a, std::size_t b) const {
        return better(candidates, a, b) ? a : b;
    }

    const std::vector<Candidate>& candidates;
    std::size_t size;
    std::vector<std::size_t> tree;
};

// Cuts [begin, end) into stretches of at most `maxBytes`, each time at the best candidate that
// leaves a quarter of the limit on both sides, a preferred one first, and adds the inner cut
// positions to `cuts` in order. No cut leaves less than `minimum` bytes on either side: a
// stretch still over the limit with no such candidate inside is left whole and its bounds added
// to `uncut`, unless `anyCut`, which then takes the best candidate anywhere inside it.
void halve(const std::vector<Candidate>& candidates, std::size_t begin, std::size_t end,
           std::size_t maxBytes, std::size_t minimum, bool anyCut, std::vector<std::size_t>& cuts,
           std::vector<std::pair<std::size_t, std::size_t>>& uncut) {
    if (candidates.empty()) {
        if (end - begin > maxBytes) {
            uncut.emplace_back(begin, end);
        }
        return;
    }
    const BestCandidate best(candidates);
    const std::size_t margin = std::max<std::size_t>(maxBytes / 4, 1);
    std::vector<std::pair<std::size_t, std::size_t>> stack{{begin, end}};
    while (!stack.empty()) {
        const auto [from, to] = stack.back();
        stack.pop_back();
        if (to - from <= maxBytes) {
            if (from != begin) {
                cuts.push_back(from);
            }
            continue;
        }
        // A preferred place leaving a margin on both sides, else one leaving the minimum, else
        // any place leaving the margins, else any place leaving the minimum (else, when
        // `anyCut`, any place at all).
        const std::optional<std::size_t> centred = best.in(from + margin, to - margin);
        const std::size_t least = std::max<std::size_t>(minimum, 1);
        const std::optional<std::size_t> roomy = best.in(from + least, to - least);
        const auto preferred = [&](const std::optional<std::size_t>& index) {
            return index && (candidates[*index].score & kPreferred) != 0;
        };
        const std::optional<std::size_t> at = preferred(centred) ? centred
                                              : preferred(roomy) ? roomy
                                              : centred          ? centred
                                              : roomy            ? roomy
                                              : anyCut           ? best.in(from + 1, to - 1)
                                                                 : std::nullopt;
        if (!at) {
            if (from != begin) {
                cuts.push_back(from);
            }
            uncut.emplace_back(from, to);
            continue;
        }
        const std::size_t cut = candidates[*at].position;
        stack.emplace_back(cut, to);  // the right half waits for the left one
        stack.emplace_back(from, cut);
    }
}

}  // namespace

std::vector<TextPart> cutIntoParts(std::string_view text, std::size_t maxPartBytes) {
    const std::size_t maxBytes = std::max<std::size_t>(maxPartBytes, 1);
    std::vector<std::size_t> cuts;
    if (text.size() > maxBytes) {
        const std::vector<LineStart> starts = lineStarts(text);
        std::vector<Candidate> lines;
        lines.reserve(starts.size());
        for (const LineStart& start : starts) {
            lines.push_back({start.position, start.hash | (start.topLevel ? kPreferred : 0)});
        }
        const std::size_t minimum = maxBytes / kMinimumDivisor;
        const std::vector<std::size_t> natural = naturalCuts(
            starts, text.size(), std::max<std::size_t>(maxBytes / kSpacingDivisor, 1), minimum);
        std::size_t from = 0;
        for (std::size_t stretch = 0; stretch <= natural.size(); ++stretch) {
            const std::size_t to = stretch < natural.size() ? natural[stretch] : text.size();
            if (from != 0) {
                cuts.push_back(from);
            }
            // Only the line starts inside the stretch, so that its halving depends on its text.
            const auto byPosition = [](const Candidate& c, std::size_t p) {
                return c.position < p;
            };
            const std::vector<Candidate> own(
                std::lower_bound(lines.begin(), lines.end(), from + 1, byPosition),
                std::lower_bound(lines.begin(), lines.end(), to, byPosition));
            std::vector<std::pair<std::size_t, std::size_t>> longLines;
            std::vector<std::size_t> forced;
            halve(own, from, to, maxBytes, minimum, false, forced, longLines);
            // A stretch left over the limit is one line, or a long line and lines too short to
            // be a part of their own: it is cut between its characters.
            for (const auto& [lineFrom, lineTo] : longLines) {
                std::vector<std::pair<std::size_t, std::size_t>> single;
                halve(characterCandidates(text, lineFrom, lineTo), lineFrom, lineTo, maxBytes,
                      minimum, true, forced, single);
            }
            std::sort(forced.begin(), forced.end());
            cuts.insert(cuts.end(), forced.begin(), forced.end());
            from = to;
        }
    }

    std::vector<TextPart> parts;
    std::size_t begin = 0;
    std::size_t line = 1;
    cuts.push_back(text.size());
    for (const std::size_t end : cuts) {
        const std::string_view piece = text.substr(begin, end - begin);
        const auto newlines =
            static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
        const bool endsLine = !piece.empty() && piece.back() == '\n';
        parts.push_back({begin, end, line, line + newlines - (endsLine && newlines > 0 ? 1 : 0)});
        line += newlines;
        begin = end;
    }
    return parts;
}

std::string numberLines(std::string_view text) {
    std::string numbered;
    numbered.reserve(text.size() + text.size() / 16 + 16);
    std::size_t number = 1;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        numbered.append(std::to_string(number++))
            .append(": ")
            .append(text.substr(start, end - start));
        start = end;
    }
    return numbered;
}
