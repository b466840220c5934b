/*
 * Joins a pull request's checkout to the comment selection: a checkout that cannot be opened
 * becomes an empty optional, and the rules built from an empty optional keep new issues out of the
 * inline comments.
 */
#include "forge/review_checkout.h"

std::optional<PullRequestCheckout> openReviewCheckout(const std::filesystem::path& folder,
                                                      const std::string& baseCommit,
                                                      const std::string& headCommit,
                                                      std::string_view review,
                                                      std::string_view summary, std::ostream& err) {
    try {
        return PullRequestCheckout::open(folder, baseCommit, headCommit);
    } catch (const CheckoutError& error) {
        err << review << ": " << error.what() << "; every issue goes to the " << summary << "\n";
    }
    return std::nullopt;
}

SelectionRules reviewSelectionRules(const PostedComments& posted, std::size_t maxComments,
                                    const std::optional<PullRequestCheckout>& checkout) {
    SelectionRules rules;
    rules.posted = &posted;
    rules.maxComments = maxComments;
    if (checkout) {
        // The rules keep what hangs on this address, in `diff` and in the lambda, so the optional
        // must be neither reset nor reassigned while they are in use.
        const PullRequestCheckout* opened = &*checkout;
        rules.folderPrefix = opened->folderPrefix();
        rules.diff = &opened->diff();
        rules.matchesHead = [opened](std::string_view path) { return opened->matchesHead(path); };
    }
    return rules;
}
