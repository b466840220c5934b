#pragma once

#include <string>
#include <string_view>

// `text` with every byte that is not part of a well-formed UTF-8 sequence (overlong forms,
// surrogates and code points above U+10FFFF included) replaced by U+FFFD.
std::string validUtf8(std::string_view text);

// `text` (from the model or a file name) made safe as inline text of a Markdown table cell, a
// paragraph or an HTML block such as <summary>: it renders as itself and cannot end the cell,
// open a tag, a code span, emphasis, a link, math or a heading, nor mention anyone.
// - invalid UTF-8 becomes U+FFFD;
// - a line break ("\r\n", "\r" or "\n") becomes "<br>"; other control characters a space;
// - & < > " become named references, and | ` * _ ~ [ ] \ $ # numeric ones, which CommonMark
//   and HTML both decode to the character without giving it a meaning;
// - "@" is followed by U+2060 WORD JOINER, so "@param" does not notify a user named "param".
std::string markdownText(std::string_view text);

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
