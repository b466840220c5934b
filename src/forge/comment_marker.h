#pragma once

#include <optional>
#include <string>
#include <string_view>

// The hidden markers by which a run knows its own comments on a pull request again: an inline
// comment carries the fingerprint of its issue (the SARIF log's partial fingerprint), the summary
// comment a marker of its own. Both are HTML comments, which the forges render as nothing. Every
// text a comment holds from the model or a file name is escaped, "<" included, so no such text
// can pass for a marker.

// "<!-- reviewer:issue <fingerprint> -->"; the fingerprint is hexadecimal digits, ":" and the
// occurrence, as IssueFingerprints makes it.
std::string fingerprintMarker(std::string_view fingerprint);

// The fingerprint of the last issue marker in a comment's body; nothing when it holds none, or
// one whose fingerprint is not of the form above.
std::optional<std::string> fingerprintInComment(std::string_view body);

// The marker of the summary comment, on a line of its own at the start of its body.
inline constexpr std::string_view kSummaryMarker = "<!-- reviewer:summary -->";

// Whether a comment's body is a summary comment of this program.
bool isSummaryComment(std::string_view body);
