#include "report/text_escape.h"

#include <cstdio>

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

char32_t invisibleControl(std::string_view sequence) {
    if (sequence.size() != 3 || sequence[0] != '\xE2') {
        return 0;
    }
    const auto second = static_cast<unsigned char>(sequence[1]);
    const auto third = static_cast<unsigned char>(sequence[2]);
    const char32_t codePoint = 0x2000 + ((second & 0x3Fu) << 6) + (third & 0x3Fu);
    const bool control = (codePoint >= 0x2028 && codePoint <= 0x202E) ||
                         (codePoint >= 0x2066 && codePoint <= 0x2069);
    return control ? codePoint : 0;
}

namespace {

// "&lt;U+202E&gt;": the code point written out, already escaped for HTML.
void appendVisibleCodePoint(std::string& out, char32_t codePoint) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(codePoint));
    out += "&lt;U+";
    out += hex;
    out += "&gt;";
}

}  // namespace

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
                    out += "&#39;";
                    break;
                case '\t':
                case '\n':
                case '\r':
                    out += c;
                    break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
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

std::string htmlText(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size() + text.size() / 8);
    appendHtmlText(escaped, text);
    return escaped;
}
