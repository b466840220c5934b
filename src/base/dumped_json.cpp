#include "base/dumped_json.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/utf8.h"

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isLowerHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f');
}

// A byte the library writes as it is and that ends no string: printable ASCII but '"' and '\\'.
bool isPlainAscii(unsigned char byte) {
    return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

// Whether all eight bytes at `bytes` are plain ASCII (see above), tested on them at once.
bool plainAsciiWord(const char* bytes) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    // Whether a byte of x is zero: exact for the question "any", as used here.
    const auto anyZero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    const std::uint64_t high = word & kHighs;
    const std::uint64_t control = (word - 0x20 * kOnes) & ~word & kHighs;
    return (high | control | anyZero(word ^ ('"' * kOnes)) | anyZero(word ^ ('\\' * kOnes))) == 0;
}

int hexValue(char c) {
    return isDigit(c) ? c - '0' : c - 'a' + 10;
}

// Reads dump-form text and says where it is not; kept small because it runs once per cached
// review of a run.
class DumpFormCheck {
  public:
    explicit DumpFormCheck(std::string_view text) : text(text) {}

    // The string at `at` (its opening quote): in dump form, its end in `end`, and in `plain`
    // whether it holds no escape.
    bool string(std::size_t at, std::size_t& end, bool& plain) const {
        plain = true;
        std::size_t i = at + 1;
        while (i < text.size()) {
            // Most of a review is printable ASCII, passed over here, eight bytes at a time.
            while (i + 8 <= text.size() && plainAsciiWord(text.data() + i)) {
                i += 8;
            }
            while (i < text.size() && isPlainAscii(static_cast<unsigned char>(text[i]))) {
                ++i;
            }
            if (i >= text.size()) {
                break;
            }
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte == '"') {
                end = i + 1;
                return true;
            }
            if (byte == '\\') {
                plain = false;
                if (i + 1 >= text.size()) {
                    return false;
                }
                const char escaped = text[i + 1];
                if (std::strchr("\"\\bfnrt", escaped) != nullptr && escaped != '\0') {
                    i += 2;
                    continue;
                }
                // \u00xx only for a control character without a short form.
                if (escaped != 'u' || i + 5 >= text.size() || text[i + 2] != '0' ||
                    text[i + 3] != '0' || !isLowerHex(text[i + 4]) || !isLowerHex(text[i + 5])) {
                    return false;
                }
                const int code = hexValue(text[i + 4]) * 16 + hexValue(text[i + 5]);
                if (code >= 0x20 || code == '\b' || code == '\f' || code == '\n' || code == '\r' ||
                    code == '\t') {
                    return false;
                }
                i += 6;
                continue;
            }
            if (byte < 0x20) {
                return false;
            }
            if (byte < 0x80) {
                ++i;
                continue;
            }
            const std::size_t length = utf8SequenceLength(text.substr(i));
            if (length == 0) {
                return false;
            }
            i += length;
        }
        return false;
    }

    // The number, literal or string at `at`: its end in `end`.
    bool scalar(std::size_t at, std::size_t& end) const {
        const char first = text[at];
        if (first == '"') {
            bool plain = true;
            return string(at, end, plain);
        }
        if (first == '-' || isDigit(first)) {
            return integer(at, end);
        }
        for (const std::string_view literal : {"true", "false", "null"}) {
            if (text.substr(at, literal.size()) == literal) {
                end = at + literal.size();
                return true;
            }
        }
        return false;
    }

    bool integer(std::size_t at, std::size_t& end) const {
        const bool negative = text[at] == '-';
        std::size_t i = at + (negative ? 1 : 0);
        const std::size_t digitsStart = i;
        while (i < text.size() && isDigit(text[i])) {
            ++i;
        }
        const std::string_view digits = text.substr(digitsStart, i - digitsStart);
        if (digits.empty() || (digits.size() > 1 && digits[0] == '0') ||
            (negative && digits == "0")) {
            return false;
        }
        if (i < text.size() && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) {
            return false;  // a float: the library writes those its own way
        }
        // Beyond 64 bits the library reads a float.
        const std::string_view largest = negative ? "9223372036854775808" : "18446744073709551615";
        if (digits.size() > largest.size() ||
            (digits.size() == largest.size() && digits > largest)) {
            return false;
        }
        end = i;
        return true;
    }

  private:
    std::string_view text;
};

}  // namespace

std::optional<std::string> dumpedObjectWith(std::string_view text, std::string_view name,
                                            std::string_view value, std::string_view refused,
                                            int maxDepth) {
    if (text.size() < 2 || text.front() != '{' || maxDepth < 1) {
        return std::nullopt;
    }
    const DumpFormCheck check(text);
    // Per open object or array: whether it is an object, and the name of its last member.
    struct Level {
        bool object;
        bool named = false;
        std::string_view lastName = {};
    };
    std::vector<Level> levels;
    // Of the outermost object: where the member `name` goes in, or the member it replaces.
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t insertAt = kNone;
    std::size_t replaceFrom = kNone;
    std::size_t replaceTo = kNone;

    enum class Next { Value, Name, AfterValue };
    Next next = Next::Value;
    std::size_t i = 0;
    while (true) {
        if (i >= text.size()) {
            return std::nullopt;
        }
        if (next == Next::Value) {
            const char c = text[i];
            const bool opens = c == '{' || c == '[';
            if (opens && static_cast<int>(levels.size()) >= maxDepth) {
                return std::nullopt;  // an empty one counts too
            }
            if (opens && i + 1 < text.size() && text[i + 1] != (c == '{' ? '}' : ']')) {
                levels.push_back({c == '{'});
                ++i;
                next = c == '{' ? Next::Name : Next::Value;
                continue;
            }
            std::size_t end = 0;
            if (opens) {
                end = i + 2;  // {} or []
            } else if (!check.scalar(i, end)) {
                return std::nullopt;
            }
            i = end;
            if (levels.empty()) {
                break;  // the outermost value is over
            }
            next = Next::AfterValue;
            continue;
        }
        if (next == Next::AfterValue) {
            const bool object = levels.back().object;
            if (text[i] == ',') {
                ++i;
                next = object ? Next::Name : Next::Value;
                continue;
            }
            if (text[i] != (object ? '}' : ']')) {
                return std::nullopt;
            }
            if (levels.size() == 1 && replaceFrom != kNone && replaceTo == kNone) {
                replaceTo = i;  // the replaced member was the last
            }
            levels.pop_back();
            ++i;
            if (levels.empty()) {
                break;
            }
            continue;
        }
        // A member's name, then ':'.
        std::size_t end = 0;
        bool plain = true;
        if (text[i] != '"' || !check.string(i, end, plain) || !plain || end >= text.size() ||
            text[end] != ':') {
            return std::nullopt;
        }
        const std::string_view memberName = text.substr(i + 1, end - i - 2);
        Level& level = levels.back();
        if (level.named && memberName <= level.lastName) {
            return std::nullopt;  // out of order, or twice
        }
        level.named = true;
        level.lastName = memberName;
        if (levels.size() == 1) {
            if (memberName == refused) {
                return std::nullopt;
            }
            if (replaceFrom != kNone && replaceTo == kNone) {
                replaceTo = i - 1;  // up to the ',' before this member
            }
            if (memberName == name) {
                replaceFrom = i;
            } else if (memberName > name && insertAt == kNone && replaceFrom == kNone) {
                insertAt = i;
            }
        }
        i = end + 1;
        next = Next::Value;
    }
    if (i != text.size()) {
        return std::nullopt;
    }

    std::string member;
    member.reserve(name.size() + value.size() + 5);
    member.append("\"").append(name).append("\":\"").append(value).append("\"");
    std::string out;
    out.reserve(text.size() + member.size() + 1);
    if (replaceFrom != kNone) {
        out.append(text.substr(0, replaceFrom)).append(member).append(text.substr(replaceTo));
    } else if (insertAt != kNone) {
        out.append(text.substr(0, insertAt))
            .append(member)
            .append(",")
            .append(text.substr(insertAt));
    } else if (text == "{}") {
        out.append("{").append(member).append("}");
    } else {
        out.append(text.substr(0, text.size() - 1)).append(",").append(member).append("}");
    }
    return out;
}

std::size_t endOfDumpedString(std::string_view text, std::size_t at) {
    std::size_t i = at + 1;
    while (i < text.size()) {
        const char* quote =
            static_cast<const char*>(std::memchr(text.data() + i, '"', text.size() - i));
        if (quote == nullptr) {
            return text.size();
        }
        const auto q = static_cast<std::size_t>(quote - text.data());
        // Escaped when an odd number of backslashes stands before it.
        std::size_t backslashes = 0;
        while (q - backslashes > at + 1 && text[q - backslashes - 1] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) {
            return q + 1;
        }
        i = q + 1;
    }
    return text.size();
}

std::size_t endOfDumpedValue(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return text.size();
    }
    const char first = text[at];
    if (first == '"') {
        return endOfDumpedString(text, at);
    }
    if (first != '{' && first != '[') {
        std::size_t i = at;
        while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']') {
            ++i;
        }
        return i;
    }
    std::size_t depth = 0;
    std::size_t i = at;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            i = endOfDumpedString(text, i);
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) {
                return i + 1;
            }
        }
        ++i;
    }
    return text.size();
}
