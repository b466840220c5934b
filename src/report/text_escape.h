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

// markdownText() for the model's prose, where `x` marks code: a run of backticks and the next run
// of the same length enclose a code span, which becomes <code>...</code> around the escaped text
// between them (one blank at each end dropped when both ends have one and the text is not all
// blanks, as CommonMark does). A backtick run without its match stays text.
std::string markdownTextWithCode(std::string_view text);
