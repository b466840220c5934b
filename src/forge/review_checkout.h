#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "forge/pull_request_checkout.h"
#include "forge/review_selection.h"

// The checkout a review on a forge reads the change's diff from, opened as the review begins.
// When git cannot tell the diff (a commit missing from the clone), one line on `err`,
// "<review>: <why>; every issue goes to the <summary>", and nothing: the review goes on with
// every issue in its summary.
std::optional<PullRequestCheckout> openReviewCheckout(const std::filesystem::path& folder,
                                                      const std::string& baseCommit,
                                                      const std::string& headCommit,
                                                      std::string_view review,
                                                      std::string_view summary, std::ostream& err);

// The rules that choose the comments to post: `posted` and `maxComments`, and with a checkout
// its folder prefix, its diff and its test of a file against the head commit. `checkout` must
// outlive the rules.
SelectionRules reviewSelectionRules(const PostedComments& posted, std::size_t maxComments,
                                    const std::optional<PullRequestCheckout>& checkout);
