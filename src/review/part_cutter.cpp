#include "review/part_cutter.h"

#include <algorithm>
#include <cstdint>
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

// Bytes hashed from a line start: enough to tell lines apart.
constexpr std::size_t kLineContext = 256;

// The places of one kind inside a stretch [begin, end) of the text, stepped through in order and
// scored where they are, so that nothing is kept per place: the line starts inside the stretch,
// or the character boundaries inside one line.
class Places {
  public:
    enum class Kind { LineStarts, CharacterBoundaries };

    Places(std::string_view text, std::size_t begin, std::size_t end, Kind kind)
        : text(text), begin(begin), end(end), kind(kind) {}

    // The first place after `begin`, or npos.
    std::size_t first() const { return after(begin); }

    // The next place after the place `position`, or npos.
    std::size_t after(std::size_t position) const {
        std::size_t next = std::string_view::npos;
        if (kind == Kind::LineStarts) {
            const std::size_t newline = text.find('\n', position);
            next = newline == std::string_view::npos ? newline : newline + 1;
        } else {
            const std::size_t length = utf8SequenceLength(text.substr(position, end - position));
            next = position + (length == 0 ? 1 : length);
        }
        return next < end ? next : std::string_view::npos;
    }

    Candidate at(std::size_t position) const {
        if (kind == Kind::LineStarts) {
            return {position,
                    lineHash(text, position) | (topLevel(text, position) ? kPreferred : 0)};
        }
        // Scored by the bytes just before it; preferred after a space or a separator, so that
        // words are seldom split.
        const std::size_t from = std::max(begin, position - std::min(position, kInLineContext));
        const char before = text[position - 1];
        const bool separator = isSpace(before) || before == ',' || before == ';';
        return {position,
                hashOf(text.substr(from, position - from)) | (separator ? kPreferred : 0)};
    }

    // A line start's score: a hash of the text from there to the end of the next line, at most
    // kLineContext bytes (so that equal lines such as "/*" still get different scores).
    static std::uint64_t lineHash(std::string_view text, std::size_t start) {
        std::string_view window = text.substr(start, kLineContext);
        if (const std::size_t first = window.find('\n'); first != std::string_view::npos) {
            window = window.substr(0, window.find('\n', first + 1));
        }
        return hashOf(window);
    }

    // Whether the line starting at `start` begins in column 0 right after a blank line.
    static bool topLevel(std::string_view text, std::size_t start) {
        if (start >= text.size() || text[start] == '\n' || isSpace(text[start])) {
            return false;
        }
        for (std::size_t i = start - 1; i-- > 0;) {  // the previous line, back from its end
            if (text[i] == '\n') {
                return true;
            }
            if (!isSpace(text[i])) {
                return false;
            }
        }
        return true;
    }

  private:
    std::string_view text;
    std::size_t begin;
    std::size_t end;
    Kind kind;
};

// The top-level line starts where the text is cut whatever lies beyond them. Each one is
// chosen by its own hash with a chance proportional to the length of the construct it begins
// (up to the next top-level line start), so that a cut falls on average every `spacing` bytes
// whatever the size of the constructs, and whether a line start is chosen depends only on the
// construct it begins: a construct moved elsewhere takes its choice along. Of two chosen less
// than `minimum` apart, the later one is dropped, and so is one closer than that to either end.
std::vector<std::size_t> naturalCuts(std::string_view text, std::size_t spacing,
                                     std::size_t minimum) {
    std::vector<std::size_t> cuts;
    std::optional<std::size_t> previousChosen;
    const auto consider = [&](std::size_t position, std::uint64_t construct) {
        // hash / 2^63 < construct / spacing, in integers: both sides stay below 2^63.
        const bool chosen = construct >= spacing ||
                            (Places::lineHash(text, position) >> 31) * spacing < (construct << 32);
        if (!chosen) {
            return;
        }
        const bool crowded = previousChosen && position - *previousChosen < minimum;
        previousChosen = position;
        if (!crowded && position >= minimum && text.size() - position >= minimum) {
            cuts.push_back(position);
        }
    };
    // Each top-level line start is judged once the next one is known.
    const Places lines(text, 0, text.size(), Places::Kind::LineStarts);
    std::optional<std::size_t> pending;
    for (std::size_t start = lines.first(); start != std::string_view::npos;
         start = lines.after(start)) {
        if (Places::topLevel(text, start)) {
            if (pending) {
                consider(*pending, start - *pending);
            }
            pending = start;
        }
    }
    if (pending) {
        consider(*pending, text.size() - *pending);
    }
    return cuts;
}

// Whether candidate `a` is a better place than `b`: a higher score, or the earlier of two equal.
bool better(const Candidate& a, const Candidate& b) {
    return a.score > b.score || (a.score == b.score && a.position < b.position);
}

// The best place of any range of positions, in logarithmic time, so that halving a long stretch
// over and over stays linear-logarithmic however lopsided the halves are. The places are kept
// in blocks of a few dozen, or of a few KiB of text: per block its first place and its best, so
// that the index takes a small fraction of the text however short its lines or characters, and
// a query scores afresh only the places of the two blocks at its ends.
class BestCandidate {
  public:
    explicit BestCandidate(const Places& places) : places(places) {
        std::size_t inBlock = 0;
        for (std::size_t position = places.first(); position != std::string_view::npos;
             position = places.after(position)) {
            const Candidate candidate = places.at(position);
            if (blockFirst.empty() || inBlock == kBlockPlaces ||
                position - blockFirst.back() >= kBlockBytes) {
                blockFirst.push_back(position);
                blockBest.push_back(candidate);
                inBlock = 0;
            } else if (better(candidate, blockBest.back())) {
                blockBest.back() = candidate;
            }
            ++inBlock;
        }
        size = blockBest.size();
        tree.resize(2 * size);
        std::copy(blockBest.begin(), blockBest.end(), tree.begin() + static_cast<long>(size));
        for (std::size_t node = size - 1; node > 0 && node < size; --node) {
            tree[node] = pick(tree[2 * node], tree[2 * node + 1]);
        }
    }

    bool empty() const { return size == 0; }

    // The best place with a position in [low, high], or none.
    std::optional<Candidate> in(std::size_t low, std::size_t high) const {
        if (empty() || low > high || high < blockFirst.front()) {
            return std::nullopt;
        }
        const std::size_t firstBlock = blockOf(low);
        const std::size_t lastBlock = blockOf(high);
        std::optional<Candidate> best = scan(firstBlock, low, high);
        if (firstBlock == lastBlock) {
            return best;
        }
        const auto keep = [&best](const std::optional<Candidate>& other) {
            if (other && (!best || better(*other, *best))) {
                best = other;
            }
        };
        std::size_t first = firstBlock + 1 + size;
        std::size_t last = lastBlock + size;
        for (; first < last; first /= 2, last /= 2) {
            if (first % 2 == 1) {
                keep(tree[first++]);
            }
            if (last % 2 == 1) {
                keep(tree[--last]);
            }
        }
        keep(scan(lastBlock, low, high));
        return best;
    }

  private:
    static constexpr std::size_t kBlockPlaces = 64;
    static constexpr std::size_t kBlockBytes = 4096;

    // The block holding the last place at or before `position` (the first block for any
    // position before it).
    std::size_t blockOf(std::size_t position) const {
        const auto after = std::upper_bound(blockFirst.begin(), blockFirst.end(), position);
        return after == blockFirst.begin()
                   ? 0
                   : static_cast<std::size_t>(after - blockFirst.begin()) - 1;
    }

    // The best place of block `block` with a position in [low, high].
    std::optional<Candidate> scan(std::size_t block, std::size_t low, std::size_t high) const {
        const std::size_t next =
            block + 1 < blockFirst.size() ? blockFirst[block + 1] : std::string_view::npos;
        std::optional<Candidate> best;
        for (std::size_t position = blockFirst[block];
             position != std::string_view::npos && position < next && position <= high;
             position = places.after(position)) {
            if (position < low) {
                continue;
            }
            const Candidate candidate = places.at(position);
            if (!best || better(candidate, *best)) {
                best = candidate;
            }
        }
        return best;
    }

    Candidate pick(const Candidate& a, const Candidate& b) const { return better(a, b) ? a : b; }

    const Places& places;
    std::vector<std::size_t> blockFirst;
    std::vector<Candidate> blockBest;
    std::size_t size = 0;
    std::vector<Candidate> tree;
};

// Cuts [begin, end) into stretches of at most `maxBytes`, each time at the best place that
// leaves a quarter of the limit on both sides, a preferred one first, and adds the inner cut
// positions to `cuts` in order. No cut leaves less than `minimum` bytes on either side: a
// stretch still over the limit with no such place inside is left whole and its bounds added to
// `uncut`, unless `anyCut`, which then takes the best place anywhere inside it.
void halve(const Places& places, std::size_t begin, std::size_t end, std::size_t maxBytes,
           std::size_t minimum, bool anyCut, std::vector<std::size_t>& cuts,
           std::vector<std::pair<std::size_t, std::size_t>>& uncut) {
    const BestCandidate best(places);
    if (best.empty()) {
        if (end - begin > maxBytes) {
            uncut.emplace_back(begin, end);
        }
        return;
    }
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
        const std::optional<Candidate> centred = best.in(from + margin, to - margin);
        const std::size_t least = std::max<std::size_t>(minimum, 1);
        const std::optional<Candidate> roomy = best.in(from + least, to - least);
        const auto preferred = [](const std::optional<Candidate>& candidate) {
            return candidate && (candidate->score & kPreferred) != 0;
        };
        const std::optional<Candidate> at = preferred(centred) ? centred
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
        stack.emplace_back(at->position, to);  // the right half waits for the left one
        stack.emplace_back(from, at->position);
    }
}

}  // namespace

std::vector<TextPart> cutIntoParts(std::string_view text, std::size_t maxPartBytes) {
    const std::size_t maxBytes = std::max<std::size_t>(maxPartBytes, 1);
    std::vector<std::size_t> cuts;
    if (text.size() > maxBytes) {
        const std::size_t minimum = maxBytes / kMinimumDivisor;
        const std::vector<std::size_t> natural =
            naturalCuts(text, std::max<std::size_t>(maxBytes / kSpacingDivisor, 1), minimum);
        std::size_t from = 0;
        for (std::size_t stretch = 0; stretch <= natural.size(); ++stretch) {
            const std::size_t to = stretch < natural.size() ? natural[stretch] : text.size();
            if (from != 0) {
                cuts.push_back(from);
            }
            // Only the line starts inside the stretch, so that its halving depends on its text.
            std::vector<std::pair<std::size_t, std::size_t>> longLines;
            std::vector<std::size_t> forced;
            halve(Places(text, from, to, Places::Kind::LineStarts), from, to, maxBytes, minimum,
                  false, forced, longLines);
            // A stretch left over the limit is one line, or a long line and lines too short to
            // be a part of their own: it is cut between its characters.
            for (const auto& [lineFrom, lineTo] : longLines) {
                std::vector<std::pair<std::size_t, std::size_t>> single;
                halve(Places(text, lineFrom, lineTo, Places::Kind::CharacterBoundaries), lineFrom,
                      lineTo, maxBytes, minimum, true, forced, single);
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
