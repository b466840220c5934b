/*
 * Prepares arbitrary bytes for display in Markdown or HTML: markup characters are escaped, invalid
 * UTF-8 becomes U+FFFD, and invisible direction controls are written out as code points.
 * markdownText and appendHtmlText do the escaping. The variants with code first cut the raw text
 * at its backtick runs in splitCodeSpans and hand each piece to the matching escaper; that order
 * matters, because markdownText turns backticks into entities. No state is kept between calls.
 */
#include "report/text_escape.h"

#include <cstdio>
#include <set>

#include "base/utf8.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kWordJoiner = "\xE2\x81\xA0";   // U+2060
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026

}  // namespace

// The ellipsis counts towards `most`. With most = 3, "abc" comes back whole, while "abcd" notes
// the cut at 2 and, on meeting a fourth character, returns "ab" and the ellipsis. Nothing is
// escaped or repaired here.
std::string shortenedText(std::string_view text, std::size_t most) {
    // Where each of the first `most` characters starts, to find the cut without a second pass.
    std::size_t characters = 0;
    std::size_t cutBeforeLast = 0;  // the end of the first most - 1 characters
    std::size_t at = 0;
    while (at < text.size()) {
        if (characters + 1 == most) {
            cutBeforeLast = at;
        }
        if (characters == most) {
            std::string cut(text.substr(0, cutBeforeLast));
            cut.append(kEllipsis);
            return cut;
        }
        const std::size_t length = utf8SequenceLength(text.substr(at));
        // A length of 0 marks an invalid byte; it counts as one character, and stepping over it
        // keeps the loop moving.
        at += length == 0 ? 1 : length;
        ++characters;
    }
    return std::string(text);
}

std::optional<char32_t> hiddenControlAt(std::string_view text) {
    if (text.size() < 3 || static_cast<unsigned char>(text[0]) != 0xE2) {
        return std::nullopt;
    }
    const auto second = static_cast<unsigned char>(text[1]);
    const auto third = static_cast<unsigned char>(text[2]);
    // The first range is U+2028 to U+202E (line and paragraph separators, direction embeddings and
    // overrides), the second U+2066 to U+2069 (direction isolates).
    if ((second == 0x80 && third >= 0xA8 && third <= 0xAE) ||
        (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
        // Joins the payload bits of the last two bytes: E2 81 A6 gives 0x2000 + (1 << 6) + 0x26 =
        // U+2066.
        return static_cast<char32_t>(0x2000 + ((second & 0x3F) << 6) + (third & 0x3F));
    }
    return std::nullopt;
}

std::string hiddenControlName(char32_t codePoint) {
    // Room for "U+", the eight hexadecimal digits a 32-bit value can need, and the terminator.
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(codePoint));
    return name;
}

std::string validUtf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = utf8SequenceLength(text);
        if (length == 0) {
            valid.append(kReplacement);
            text.remove_prefix(1);
        } else {
            valid.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return valid;
}

std::string markdownText(std::string_view raw) {
    // Repairing first means the byte loop below meets whole sequences only.
    const std::string text = validUtf8(raw);
    std::string escaped;
    escaped.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\r':
                // A CR LF pair is one line break, so its line feed is consumed here; a lone CR is
                // a break as well.
                if (i + 1 < text.size() && text[i + 1] == '\n') {
                    ++i;
                }
                escaped += "<br>";
                break;
            case '\n':
                escaped += "<br>";
                break;
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '|':
            case '`':
            case '*':
            case '_':
            case '~':
            case '[':
            case ']':
            case '\\':
            case '$':
            case '#':
                // A numeric entity shows the character without Markdown reading it as syntax: '|'
                // becomes "&#124;" and cannot end a table cell.
                escaped += "&#" + std::to_string(static_cast<int>(c)) + ";";
                break;
            case '@':
                escaped += '@';
                // The joiner is invisible but separates the '@' from the name after it, so the two
                // are not read as a mention.
                escaped += kWordJoiner;
                break;
            default:
                if (const std::optional<char32_t> hidden =
                        hiddenControlAt(std::string_view(text).substr(i))) {
                    escaped += "&lt;" + hiddenControlName(*hidden) + "&gt;";
                    // Skips the other two bytes of the control's three; the loop's own increment
                    // takes the first.
                    i += 2;
                } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    // Tabs end here too. The cast matters where char is signed: without it, bytes
                    // of multi-byte characters would be negative and turn into blanks.
                    escaped += ' ';
                } else {
                    escaped += c;
                }
        }
    }
    return escaped;
}

namespace {

std::size_t backtickRun(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && text[end] == '`') {
        ++end;
    }
    return end - at;
}

// Where the run of exactly `length` backticks that closes a span opened before `from` starts;
// npos when there is none.
std::size_t closingRun(std::string_view text, std::size_t from, std::size_t length) {
    for (std::size_t at = text.find('`', from); at != std::string_view::npos;) {
        const std::size_t run = backtickRun(text, at);
        if (run == length) {
            return at;
        }
        // Continues after the whole run, so part of a longer run never closes a span: a single
        // backtick is not closed by a double one.
        at = text.find('`', at + run);
    }
    return std::string_view::npos;
}

// "&lt;U+202E&gt;": the code point written out, already escaped for HTML.
void appendVisibleCodePoint(std::string& out, char32_t codePoint) {
    out += "&lt;";
    out += hiddenControlName(codePoint);
    out += "&gt;";
}

}  // namespace

namespace {

// Hands `text` on in order as plain pieces and code spans: a run of backticks and the next run of
// the same length enclose a span (one blank at each end dropped when both ends have one and the
// span is not all blanks, as CommonMark does); a run without its match stays plain text.
template <typename Plain, typename Code>
void splitCodeSpans(std::string_view text, Plain&& plain, Code&& code) {
    // Start of the text not handed on yet. An unmatched run leaves it alone and so joins the next
    // plain piece: "a ``b` c`" yields plain "a ``b", then code " c".
    std::size_t plainFrom = 0;
    // Lengths of runs known to have no match further on: a run without a match means no later
    // run of its length exists, so none is searched for twice and the whole stays near linear.
    std::set<std::size_t> unmatched;
    for (std::size_t at = text.find('`'); at != std::string_view::npos;) {
        const std::size_t run = backtickRun(text, at);
        const std::size_t close =
            unmatched.contains(run) ? std::string_view::npos : closingRun(text, at + run, run);
        if (close == std::string_view::npos) {
            unmatched.insert(run);
            at = text.find('`', at + run);  // stays text
            continue;
        }
        std::string_view span = text.substr(at + run, close - at - run);
        // The dropped blanks let a span begin or end with a backtick: "`` `x` ``" gives the code
        // "`x`".
        if (span.size() >= 2 && span.front() == ' ' && span.back() == ' ' &&
            span.find_first_not_of(' ') != std::string_view::npos) {
            span = span.substr(1, span.size() - 2);
        }
        // This piece is empty when a span starts the text or directly follows another, so `plain`
        // must accept empty input.
        plain(text.substr(plainFrom, at - plainFrom));
        code(span);
        plainFrom = close + run;
        at = text.find('`', plainFrom);
    }
    plain(text.substr(plainFrom));
}

}  // namespace

std::string markdownTextWithCode(std::string_view text) {
    std::string out;
    // Markdown is still interpreted between inline HTML tags, so the code pieces need the full
    // escaping as well.
    splitCodeSpans(
        text, [&out](std::string_view plain) { out += markdownText(plain); },
        [&out](std::string_view code) { out += "<code>" + markdownText(code) + "</code>"; });
    return out;
}

char32_t invisibleControl(std::string_view sequence) {
    // hiddenControlAt looks only at the start of its input, so the size check limits this to
    // exactly one sequence. The 0 for everything else lets callers use the result as a condition.
    return sequence.size() == 3 ? hiddenControlAt(sequence).value_or(0) : 0;
}

void appendHtmlText(std::string& out, std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = utf8SequenceLength(text);
        if (length == 0) {
            out.append(kReplacement);
            text.remove_prefix(1);
            continue;
        }
        if (length == 1) {
            const char c = text[0];
            switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '"':
                    out += "&quot;";
                    break;
                case '\'':
                    // With both quote characters escaped, the text also fits inside an attribute
                    // value quoted either way.
                    out += "&#39;";
                    break;
                // Line breaks and tabs stay as they are, whereas markdownText writes "<br>" and a
                // blank.
                case '\t':
                case '\n':
                case '\r':
                    out += c;
                    break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                        // Control bytes are made visible instead of blanked: 0x1B becomes
                        // "&lt;U+001B&gt;".
                        appendVisibleCodePoint(out, static_cast<unsigned char>(c));
                    } else {
                        out += c;
                    }
            }
        } else if (const char32_t control = invisibleControl(text.substr(0, length))) {
            appendVisibleCodePoint(out, control);
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
}

// The tags are appended around the escaped pieces, so "<code>" typed in the text itself stays
// visible text.
void appendHtmlTextWithCode(std::string& out, std::string_view text) {
    splitCodeSpans(
        text, [&out](std::string_view plain) { appendHtmlText(out, plain); },
        [&out](std::string_view code) {
            out += "<code>";
            appendHtmlText(out, code);
            out += "</code>";
        });
}

std::string htmlText(std::string_view text) {
    std::string escaped;
    // The extra eighth is only room for entities to save reallocations; the string grows past it
    // when needed.
    escaped.reserve(text.size() + text.size() / 8);
    appendHtmlText(escaped, text);
    return escaped;
}
