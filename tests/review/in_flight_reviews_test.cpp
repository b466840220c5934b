// One fetch per key at a time: callers with the same key wait for the first one's review instead
// of fetching their own, and a fetch that got none lets the next caller fetch.
#include "review/in_flight_reviews.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The keys outlive every claim on them, as a fetch's key does.
const std::string kKey = "k";
const std::string kOther = "other";

TEST(InFlightReviews, CallersOfOneKeyWaitForTheFirstFetchAndGetItsText) {
    InFlightReviews registry;
    InFlightReviews::Claim first = registry.claim(kKey);
    ASSERT_TRUE(first.owns());
    EXPECT_TRUE(registry.claim(kOther).owns()) << "another key is fetched apart";

    std::vector<std::thread> waiters;
    std::atomic<int> gotText{0};
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            const InFlightReviews::Claim claim = registry.claim(kKey);
            if (!claim.owns() && claim.text() == "{\"summary\":\"s\"}") {
                gotText.fetch_add(1);
            }
        });
    }
    std::this_thread::sleep_for(50ms);  // the waiters are waiting now
    int asked = 0;
    first.publish([&] {
        ++asked;
        return std::optional<std::string>("{\"summary\":\"s\"}");
    });
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(gotText.load(), 4);
    EXPECT_EQ(asked, 1) << "the text is made once, for all who wait";
    // Done: the next caller with the key fetches again (from the cache, where the review is now).
    EXPECT_TRUE(registry.claim(kKey).owns());
}

TEST(InFlightReviews, AFetchWithoutAReviewLetsTheNextCallerFetch) {
    InFlightReviews registry;
    std::optional<InFlightReviews::Claim> first(registry.claim(kKey));
    std::atomic<bool> nextOwns{false};
    std::thread next([&] { nextOwns = registry.claim(kKey).owns(); });
    std::this_thread::sleep_for(50ms);
    first.reset();  // ended without publishing a review, as when the request failed or threw
    next.join();
    EXPECT_TRUE(nextOwns.load());
}

TEST(InFlightReviews, NobodyWaitingMeansTheTextIsNeverMade) {
    InFlightReviews registry;
    InFlightReviews::Claim claim = registry.claim(kKey);
    bool asked = false;
    claim.publish([&] {
        asked = true;
        return std::optional<std::string>("x");
    });
    EXPECT_FALSE(asked);
}

}  // namespace
