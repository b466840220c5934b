/*
 * Writes JSON text piece by piece in the form the library's own dump gives, for a value that may
 * stand some levels deep in a larger document. appendValue() walks a parsed value, while
 * appendDumpedPretty() reindents text that is already a compact dump, so a result need not be
 * parsed first. appendEntryWithResult() joins the two by slipping the dumped result in among the
 * entry's parsed members. The public functions differ in the depth they start from and in whether
 * they write the first line's indentation.
 */
#include "report/json_text.h"

#include <charconv>
#include <cstring>

#include "base/dumped_json.h"
#include "base/utf8.h"

void appendIndented(std::string& out, std::string_view text, std::size_t spaces) {
    while (!text.empty()) {
        const char* lineFeed =
            static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
        // The line feed belongs to the line it ends, so "a\nb" with two spaces gives "  a\n  b",
        // and a closing line feed leaves no line of bare spaces after it.
        const std::size_t length = lineFeed == nullptr
                                       ? text.size()
                                       : static_cast<std::size_t>(lineFeed - text.data()) + 1;
        out.append(spaces, ' ');
        out.append(text.data(), length);
        text.remove_prefix(length);
    }
}

namespace {

// The JSON library's string form: '"', '\\' and the control characters escaped (the short forms
// where there are some, else \u00xx), every other byte as it is. Text that is not well-formed
// UTF-8 is left to the library, whose replacement of the bad bytes this does not repeat.
void appendString(std::string& out, const std::string& text) {
    // The first pass only looks: it checks the whole text and notes whether anything needs an
    // escape. Nothing is in `out` yet, so the library can still take over the whole string when a
    // bad sequence turns up late.
    bool plain = true;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            plain = plain && byte >= 0x20 && byte != '"' && byte != '\\';
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(std::string_view(text).substr(i));
        if (length == 0) {
            out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
            return;
        }
        i += length;
    }
    out += '"';
    if (plain) {
        out += text;
        out += '"';
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    // For a"b the quote at 1 flushes "a", the start moves to 2, the escape is written, and the "b"
    // follows after the loop.
    std::size_t runStart = 0;  // of the bytes not yet appended, which need no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        // The test uses the unsigned byte: where char is signed, the bytes of a multi-byte
        // character would be negative and pass for control characters.
        if (byte >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text, runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
        }
    }
    // When the last character was escaped, runStart equals the size, which append() accepts and
    // adds nothing for.
    out.append(text, runStart, std::string::npos);
    out += '"';
}

template <typename Number>
void appendNumber(std::string& out, Number number) {
    // A 64-bit integer takes at most 20 characters, sign included. to_chars() writes no
    // terminating zero, so the end pointer sets the length.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

// What value.dump(indent, ' ', false, replace) gives, written into `out` as if the value stood
// `depth` levels deep in a document dumped with `indent` (-1: compact). The library's own
// serializer writes byte by byte through an adapter; this appends runs.
void appendValue(std::string& out, const json& value, int indent, std::size_t depth) {
    const bool pretty = indent >= 0;
    // With a step of 0 the indentation appends below write nothing, so the compact form needs no
    // branch for them.
    const std::size_t step = pretty ? static_cast<std::size_t>(indent) : 0;
    switch (value.type()) {
        case json::value_t::object: {
            const auto& members = value.get_ref<const json::object_t&>();
            // An empty object must leave early, or the pretty form would break the line between
            // its braces.
            if (members.empty()) {
                out += "{}";
                return;
            }
            out += pretty ? "{\n" : "{";
            bool first = true;
            for (const auto& [key, member] : members) {
                if (!first) {
                    out += pretty ? ",\n" : ",";
                }
                first = false;
                // Members stand one level below their object, whose closing brace returns to
                // `depth`: with indent 4 at depth 1 that is 8 spaces and then 4. The opening brace
                // gets no indentation here, as it follows a key or whatever the caller wrote.
                out.append((depth + 1) * step, ' ');
                appendString(out, key);
                out += pretty ? ": " : ":";
                appendValue(out, member, indent, depth + 1);
            }
            if (pretty) {
                out += '\n';
                out.append(depth * step, ' ');
            }
            out += '}';
            return;
        }
        case json::value_t::array: {
            const auto& elements = value.get_ref<const json::array_t&>();
            if (elements.empty()) {
                out += "[]";
                return;
            }
            out += pretty ? "[\n" : "[";
            bool first = true;
            for (const json& element : elements) {
                if (!first) {
                    out += pretty ? ",\n" : ",";
                }
                first = false;
                out.append((depth + 1) * step, ' ');
                appendValue(out, element, indent, depth + 1);
            }
            if (pretty) {
                out += '\n';
                out.append(depth * step, ' ');
            }
            out += ']';
            return;
        }
        case json::value_t::string:
            appendString(out, value.get_ref<const std::string&>());
            return;
        case json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case json::value_t::null:
            out += "null";
            return;
        case json::value_t::number_integer:
            appendNumber(out, value.get<json::number_integer_t>());
            return;
        case json::value_t::number_unsigned:
            appendNumber(out, value.get<json::number_unsigned_t>());
            return;
        default:  // floating point, binary: the library's own forms
            out += value.dump(indent, ' ', false, json::error_handler_t::replace);
            return;
    }
}

// Dump-form text (base/dumped_json.h) as the library's pretty dump of what it holds writes it,
// `depth` levels deep with `indent` spaces a level: the text is already the compact dump, so
// only line breaks, indentation and the blank after each ':' go in.
void appendDumpedPretty(std::string& out, std::string_view text, int indent, std::size_t depth) {
    // The indent must not be negative, as the cast would turn -1 into a huge step; the one caller
    // comes here only for the pretty form.
    const auto step = static_cast<std::size_t>(indent);
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        switch (c) {
            case '"': {
                // Strings are copied whole, so a bracket, comma or colon inside one is not taken
                // for structure.
                const std::size_t end = endOfDumpedString(text, i);
                out.append(text, i, end - i);
                i = end;
                continue;
            }
            case '{':
            case '[':
                // An empty pair is copied as it is and leaves the depth alone, as its closing
                // bracket is skipped too.
                if (i + 1 < text.size() && text[i + 1] == (c == '{' ? '}' : ']')) {
                    out.append(text, i, 2);
                    i += 2;
                    continue;
                }
                out += c;
                out += '\n';
                // The depth rises before the indentation is written and falls before a closing
                // bracket's. With indent 2 from depth 0, {"a":[1,2]} puts "a" behind 2 spaces, 1
                // and 2 behind 4, the ] behind 2 and the } behind none.
                out.append(++depth * step, ' ');
                break;
            case '}':
            case ']':
                out += '\n';
                out.append(--depth * step, ' ');
                out += c;
                break;
            case ',':
                out += ",\n";
                out.append(depth * step, ' ');
                break;
            case ':':
                out += ": ";
                break;
            default: {
                // A number, true, false or null runs up to the next comma or closing bracket, or
                // to the end of the text. The character at `i` is none of these, so the loop
                // always moves on.
                std::size_t end = i;
                while (end < text.size() && text[end] != ',' && text[end] != '}' &&
                       text[end] != ']') {
                    ++end;
                }
                out.append(text, i, end - i);
                i = end;
                continue;
            }
        }
        ++i;
    }
}

// The entry object with its "result" given as dump-form text, as appendValue() writes objects.
void appendEntryWithResult(std::string& out, const json& entry, std::string_view dumpedResult,
                           int indent, std::size_t depth) {
    const bool pretty = indent >= 0;
    const std::size_t step = pretty ? static_cast<std::size_t>(indent) : 0;
    static const std::string kResult = "result";
    out += pretty ? "{\n" : "{";
    bool first = true;
    bool resultWritten = false;
    // Both the entry's own members and the result start here, so the separator is right whichever
    // of them comes first.
    const auto startMember = [&](const std::string& key) {
        if (!first) {
            out += pretty ? ",\n" : ",";
        }
        first = false;
        out.append((depth + 1) * step, ' ');
        appendString(out, key);
        out += pretty ? ": " : ":";
    };
    const auto writeResult = [&] {
        startMember(kResult);
        if (pretty) {
            appendDumpedPretty(out, dumpedResult, indent, depth + 1);
        } else {
            // Dump-form text is already compact, so it goes in unchanged.
            out += dumpedResult;
        }
        resultWritten = true;
    };
    for (const auto& [key, member] : entry.get_ref<const json::object_t&>()) {
        // The library's object iterates in key order, so the result goes before the first greater
        // key: between "file" and "status", for instance. The entry must not hold a "result" of
        // its own, since an equal key is not greater and the member would appear twice.
        if (!resultWritten && key > kResult) {
            writeResult();
        }
        startMember(key);
        appendValue(out, member, indent, depth + 1);
    }
    // Reached when no key sorts after "result", an empty entry included. At least one member is
    // therefore always written, and "{}" needs no case here.
    if (!resultWritten) {
        writeResult();
    }
    if (pretty) {
        out += '\n';
        out.append(depth * step, ' ');
    }
    out += '}';
}

}  // namespace

std::string reportFileEntryText(const json& entry, std::string_view dumpedResult) {
    // The writer leaves the first line's indentation to its caller. These four spaces match depth
    // 1 at indent 4, where the closing brace lands as well.
    std::string out = "    ";
    out.reserve(dumpedResult.size() * 2);
    appendEntryWithResult(out, entry, dumpedResult, 4, 1);
    return out;
}

std::string dumpWithResult(const json& entry, std::string_view dumpedResult, int indent) {
    std::string out;
    // Depth 0 makes this a document of its own, with its closing brace at the margin.
    appendEntryWithResult(out, entry, dumpedResult, indent, 0);
    return out;
}

std::string dumpReplacing(const json& value, int indent) {
    std::string out;
    appendValue(out, value, indent, 0);
    return out;
}

std::string reportFileEntryText(const json& entry) {
    std::string out = "    ";
    appendValue(out, entry, 4, 1);
    return out;
}
