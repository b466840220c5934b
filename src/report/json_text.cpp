/*
 * Dumps JSON elements and shifts their lines right, so that entries can be written singly.
 */
#include "report/json_text.h"

#include <cstring>

void appendIndented(std::string& out, std::string_view text, std::size_t spaces) {
    while (!text.empty()) {
        const char* lineFeed =
            static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
        // The length includes the line feed, so "a\nb\n" has two lines and no indentation follows
        // the final feed.
        const std::size_t length = lineFeed == nullptr
                                       ? text.size()
                                       : static_cast<std::size_t>(lineFeed - text.data()) + 1;
        out.append(spaces, ' ');
        out.append(text.data(), length);
        text.remove_prefix(length);
    }
}

std::string dumpReplacing(const json& value, int indent) {
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string reportFileEntryText(const json& entry) {
    const std::string text = dumpReplacing(entry, 4);
    std::string out;
    // An estimate for the added spaces; the string still grows if it falls short.
    out.reserve(text.size() + text.size() / 8);
    appendIndented(out, text, 4);
    return out;
}
