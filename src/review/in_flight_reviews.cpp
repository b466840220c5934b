/*
 * Lets concurrent callers with the same key share one fetch. The first claim() registers a Pending
 * entry; later ones sleep until its owner publishes or is destroyed, then take the text or loop to
 * claim the key themselves.
 */
#include "review/in_flight_reviews.h"

#include <utility>

InFlightReviews::Claim InFlightReviews::claim(const std::string& key) {
    while (true) {
        std::unique_lock lock(mutex);
        auto [found, inserted] = pending.try_emplace(key);
        if (inserted) {
            found->second = std::make_shared<Pending>();
            return Claim(*this, key, found->second);
        }
        // This copy keeps the entry alive, since publish() erases it from the map before the
        // waiters wake.
        const std::shared_ptr<Pending> other = found->second;
        ++other->waiters;
        done.wait(lock, [&other] { return other->done; });
        if (other->text) {
            std::string text = *other->text;
            lock.unlock();
            return Claim(std::move(text));
        }
    }
}

InFlightReviews::Claim::Claim(Claim&& other) noexcept
    : registry(other.registry),
      key(other.key),
      pending(std::move(other.pending)),
      othersText(std::move(other.othersText)) {
    other.pending = nullptr;
}

InFlightReviews::Claim::~Claim() {
    if (pending != nullptr) {
        publish([] { return std::optional<std::string>(); });
    }
}

// `text` runs under the registry's lock, so it must not call claim() on the same registry.
void InFlightReviews::Claim::publish(const std::function<std::optional<std::string>()>& text) {
    std::unique_lock lock(registry->mutex);
    const bool waited = pending->waiters > 0;
    if (waited) {
        pending->text = text();
    }
    pending->done = true;
    registry->pending.erase(*key);
    lock.unlock();
    pending = nullptr;
    if (waited) {
        registry->done.notify_all();
    }
}
