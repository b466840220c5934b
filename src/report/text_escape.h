#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The most characters of one text (a description, a fix, a summary, an error) an output shows.
inline constexpr std::size_t kMostTextCharacters = 2000;

// `text` with every byte that is not part of a well-formed UTF-8 sequence (overlong forms,
// surrogates and code points above U+10FFFF included) replaced by U+FFFD.
std::string validUtf8(std::string_view text);

// `text` cut to at most `most` characters (code points; a byte that is not part of a UTF-8
// sequence counts as one), the last of them "…" when anything was cut. Never cuts inside a
// sequence.
std::string shortenedText(std::string_view text, std::size_t most = kMostTextCharacters);

// The characters that reorder or break the text around them without being seen: the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069) and the
// line and paragraph separators (U+2028, U+2029). The code point when `text` starts with one.
std::optional<char32_t> hiddenControlAt(std::string_view text);
// The name such a character is shown by instead, wrapped in "<" and ">": "U+202E".
std::string hiddenControlName(char32_t codePoint);

// `text` (from the model or a file name) made safe as inline text of a Markdown table cell, a
// paragraph or an HTML block such as <summary>: it renders as itself and cannot end the cell,
// open a tag, a code span, emphasis, a link, math or a heading, nor mention anyone.
// - invalid UTF-8 becomes U+FFFD;
// - a line break ("\r\n", "\r" or "\n") becomes "<br>"; other control characters a space;
// - & < > " become named references, and | ` * _ ~ [ ] \ $ # numeric ones, which CommonMark
//   and HTML both decode to the character without giving it a meaning;
// - a hidden control (see hiddenControlAt) shows as its name, "&lt;U+202E&gt;";
// - "@" is followed by U+2060 WORD JOINER, so "@param" does not notify a user named "param".
std::string markdownText(std::string_view text);

// markdownText() for the model's prose, where `x` marks code: a run of backticks and the next run
// of the same length enclose a code span, which becomes <code>...</code> around the escaped text
// between them (one blank at each end dropped when both ends have one and the text is not all
// blanks, as CommonMark does). A backtick run without its match stays text.
std::string markdownTextWithCode(std::string_view text);

// The code point of a format control that reorders or breaks the text around it without showing
// itself: the bidirectional embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069) and
// the line and paragraph separators (U+2028, U+2029). `sequence` is one well-formed UTF-8
// sequence; 0 when it is none of these.
char32_t invisibleControl(std::string_view sequence);

// Appends `text` (from the model, a file or a file name) as HTML element text or a quoted
// attribute value, so that it shows as itself and never becomes markup:
// - invalid UTF-8 becomes U+FFFD;
// - & < > " ' become references;
// - the invisible controls above, and control characters other than tab, line feed and carriage
//   return, show as their code point: "<U+202E>".
void appendHtmlText(std::string& out, std::string_view text);
std::string htmlText(std::string_view text);
// appendHtmlText() for the model's prose, where `x` marks code: the spans markdownTextWithCode()
// finds become <code> elements around their escaped text; everything else is escaped as text.
void appendHtmlTextWithCode(std::string& out, std::string_view text);
