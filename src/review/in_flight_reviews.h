#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

// The reviews being fetched right now, by cache key: the first file with a key fetches its
// review, and another with the same key meanwhile waits for that review instead of paying for
// its own. A fetch that ends without a review lets the next one with the key try. Safe to use
// from every worker at once.
class InFlightReviews {
    struct Pending;

  public:
    // A caller's hold on a key: either the fetch of it (owns()), which publish() ends, or the
    // stored text of the review another fetch got (text()).
    class Claim {
      public:
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&&) = delete;
        // A fetch not published ends without a review.
        ~Claim();

        bool owns() const { return pending != nullptr; }
        // The review another fetch stored; only when !owns().
        const std::string& text() const { return *othersText; }

        // Ends the fetch: hands the stored text (`text()`, nothing for none; asked only when
        // someone waits) to those waiting, and lets a later file with the key look in the cache,
        // where the review now is. Only when owns(); once.
        void publish(const std::function<std::optional<std::string>()>& text);

      private:
        friend class InFlightReviews;
        Claim(InFlightReviews& registry, const std::string& key, std::shared_ptr<Pending> pending)
            : registry(&registry), key(&key), pending(std::move(pending)) {}
        explicit Claim(std::string othersText) : othersText(std::move(othersText)) {}

        InFlightReviews* registry = nullptr;
        const std::string* key = nullptr;  // the caller's
        std::shared_ptr<Pending> pending;
        std::optional<std::string> othersText;
    };

    // The fetch of `key`, or, after waiting for another caller's fetch of it that got a review,
    // that review's text. `key` must outlive the claim.
    Claim claim(const std::string& key);

  private:
    // A review that one caller is fetching and others with the same key wait for: its stored
    // text once done, or nothing when the fetch got none.
    struct Pending {
        bool done = false;
        std::optional<std::string> text;
        int waiters = 0;
    };

    std::mutex mutex;
    std::condition_variable done;
    std::unordered_map<std::string, std::shared_ptr<Pending>> pending;
};
