#include "report/text_escape.h"

#include "base/utf8.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kWordJoiner = "\xE2\x81\xA0";   // U+2060

}  // namespace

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
    const std::string text = validUtf8(raw);
    std::string escaped;
    escaped.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\r':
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
                escaped += "&#" + std::to_string(static_cast<int>(c)) + ";";
                break;
            case '@':
                escaped += '@';
                escaped += kWordJoiner;
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    escaped += ' ';
                } else {
                    escaped += c;
                }
        }
    }
    return escaped;
}
