#include "review/reorder_window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Records what it is given; its prepared piece says which entry it was made for.
class RecordingSink final : public ReportSink {
  public:
    struct Piece final : PreparedEntry {
        std::string file;
    };

    std::unique_ptr<PreparedEntry> prepare(const ReviewedFile& file) const override {
        auto piece = std::make_unique<Piece>();
        piece->file = file.entry.at("file").get<std::string>();
        return piece;
    }
    void add(const ReviewedFile& file) override {
        const std::string name = file.entry.at("file").get<std::string>();
        // Noted before the throw below, so the failing entry is in the list too.
        files.push_back(name);
        // The null check must come before the read through the cast, and the cast is right only
        // for pieces made by this class's prepare. One mismatch keeps the flag false.
        preparedMatch = preparedMatch && file.prepared != nullptr &&
                        static_cast<const Piece&>(*file.prepared).file == name;
        contentMatch = contentMatch && file.content.starts_with("bytes of " + name);
        if (name == throwAt) {
            throw std::runtime_error("sink failed at " + name);
        }
    }
    void finish(const RunSummary&) override {}

    std::vector<std::string> files;
    bool preparedMatch = true;
    bool contentMatch = true;
    std::string throwAt;
};

struct WindowCase {
    ReorderWindow::Writing writing;
    std::size_t capacity;
    int threads;
};

// Entries made of several parts, finished in a shuffled order by several threads, reach every
// sink once, in the order their slots were opened; a slot left without an entry is passed over.
TEST(ReorderWindow, HandsEntriesOnInOpeningOrderWhateverOrderTheirPartsFinish) {
    // With capacity 1 a slot must be handed on before the next can be opened, so the order is
    // forced; with 16, parts of several entries can finish out of order.
    for (const WindowCase& c : {WindowCase{ReorderWindow::Writing::ByTheWorkers, 16, 4},
                                WindowCase{ReorderWindow::Writing::OnItsOwnThread, 16, 4},
                                WindowCase{ReorderWindow::Writing::OnItsOwnThread, 1, 1},
                                WindowCase{ReorderWindow::Writing::ByTheWorkers, 1, 1}}) {
        SCOPED_TRACE(testing::Message()
                     << "capacity " << c.capacity << ", " << c.threads << " threads, own writer "
                     << (c.writing == ReorderWindow::Writing::OnItsOwnThread));
        constexpr int kEntries = 500;
        RecordingSink first;
        RecordingSink second;
        std::vector<std::string> expected;
        {
            ReorderWindow window({&first, &second}, c.capacity, c.writing);
            // Work items: (slot, part); each thread takes the next item, in a shuffled order
            // within the window's reach.
            std::mutex mutex;
            std::vector<std::pair<ReorderWindow::Slot*, int>> items;
            // The fixed seed repeats the draws, not the timing of the threads. Like `items`, the
            // generator is used only under `mutex`.
            std::mt19937 random(7);
            std::vector<std::thread> workers;
            bool done = false;
            std::condition_variable hasItems;
            for (int t = 0; t < c.threads; ++t) {
                workers.emplace_back([&] {
                    while (true) {
                        std::unique_lock lock(mutex);
                        hasItems.wait(lock, [&] { return done || !items.empty(); });
                        // Empty here means `done` is set, so the workers use up the remaining
                        // items before they return.
                        if (items.empty()) {
                            return;
                        }
                        std::uniform_int_distribution<std::size_t> pick(0, items.size() - 1);
                        const std::size_t at = pick(random);
                        const auto [slot, part] = items[at];
                        items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
                        // Released before partDone, which may do the writing itself, so that other
                        // workers and the loop that opens slots can go on.
                        lock.unlock();
                        window.partDone(*slot);
                    }
                });
            }
            for (int i = 0; i < kEntries; ++i) {
                const int parts = 1 + i % 3;
                const std::string name = "f" + std::to_string(i);
                // Every seventh file turns out to have no entry.
                const bool hasEntry = i % 7 != 3;
                // open can wait for a free slot, so it is called without `mutex`: a worker needs
                // that lock to fetch the parts that free one. The callback copies its captures
                // because it can run after this round's variables are gone.
                ReorderWindow::Slot& slot =
                    window.open(static_cast<std::size_t>(parts), [name, hasEntry](auto& s) {
                        if (hasEntry) {
                            s.entry = {{"file", name}};
                            s.content = "bytes of " + name;
                        }
                    });
                if (hasEntry) {
                    expected.push_back(name);
                }
                const std::lock_guard lock(mutex);
                for (int part = 0; part < parts; ++part) {
                    items.emplace_back(&slot, part);
                }
                hasItems.notify_all();
            }
            {
                const std::lock_guard lock(mutex);
                // Set under the lock, or a worker between its check and its sleep could miss the
                // wake-up.
                done = true;
            }
            hasItems.notify_all();
            for (std::thread& worker : workers) {
                worker.join();
            }
            window.rethrowFailure();
        }
        EXPECT_EQ(first.files, expected);
        EXPECT_EQ(second.files, expected);
        EXPECT_TRUE(first.preparedMatch && second.preparedMatch);
        EXPECT_TRUE(first.contentMatch && second.contentMatch);
    }
}

TEST(ReorderWindow, WhatASinkThrowsComesOutOnceEveryEntryIsHandedOn) {
    for (const auto writing :
         {ReorderWindow::Writing::ByTheWorkers, ReorderWindow::Writing::OnItsOwnThread}) {
        RecordingSink failing;
        failing.throwAt = "f2";
        RecordingSink other;
        ReorderWindow window({&failing, &other}, 4, writing);
        for (int i = 0; i < 6; ++i) {
            const std::string name = "f" + std::to_string(i);
            ReorderWindow::Slot& slot = window.open();
            slot.entry = {{"file", name}};
            slot.content = "bytes of " + name;
            window.partDone(slot);
        }
        EXPECT_THROW(
            {
                try {
                    window.rethrowFailure();
                } catch (const std::runtime_error& error) {
                    EXPECT_STREQ(error.what(), "sink failed at f2");
                    throw;
                }
            },
            std::runtime_error);
        // The sink after the failing one missed the entry; every later entry still went out.
        EXPECT_EQ(other.files, (std::vector<std::string>{"f0", "f1", "f3", "f4", "f5"}));
        EXPECT_EQ(failing.files.size(), 6u);
    }
}

}  // namespace

namespace {

// Entries that wait behind an unfinished one hold their content; the walk is held back once
// they hold about 64 MiB, not only once the slots run out.
TEST(ReorderWindow, WaitingEntriesHoldABoundedAmountOfContentAndReviews) {
    constexpr std::size_t kEntryBytes = std::size_t{1} << 20;
    constexpr int kEntries = 200;
    // A megabyte of content, or of review (a long description), counts the same.
    for (const bool inReview : {false, true}) {
        SCOPED_TRACE(inReview ? "large reviews" : "large contents");
        RecordingSink sink;
        std::atomic<int> opened{0};
        {
            ReorderWindow window({&sink}, 1000);
            ReorderWindow::Slot& first = window.open();
            ++opened;
            std::thread late([&] {
                // Once the walk stops getting slots, the first entry is finished at last.
                for (int seen = -1; seen != opened.load();) {
                    seen = opened.load();
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
                EXPECT_LE(opened.load(), 70);
                first.entry = {{"file", "f0"}};
                first.content = "bytes of f0";
                window.partDone(first);
            });
            for (int i = 1; i < kEntries; ++i) {
                ReorderWindow::Slot& slot = window.open();
                ++opened;
                slot.entry = {{"file", "f" + std::to_string(i)}};
                slot.content = "bytes of f" + std::to_string(i);
                if (inReview) {
                    slot.entry["result"] = {
                        {"issues", {{{"description", std::string(kEntryBytes, 'd')}}}}};
                } else {
                    slot.content.resize(kEntryBytes, ' ');
                }
                window.partDone(slot);
            }
            late.join();
            window.rethrowFailure();
        }
        EXPECT_EQ(opened.load(), kEntries);
        ASSERT_EQ(sink.files.size(), static_cast<std::size_t>(kEntries));
        EXPECT_EQ(sink.files.back(), "f" + std::to_string(kEntries - 1));
    }
}

// Slots opened before their reviews were known to be large: while the waiting ones hold too
// much, a worker waits before it begins another, except for the oldest slot, which the others
// wait for.
TEST(ReorderWindow, WorkersWaitForRoomExceptOnTheOldestSlot) {
    RecordingSink sink;
    ReorderWindow window({&sink}, 1000);
    ReorderWindow::Slot& oldest = window.open();
    ReorderWindow::Slot& later = window.open();
    const std::size_t crowd = ReorderWindow::kMostHeldBytes / (std::size_t{1} << 20) + 2;
    std::vector<ReorderWindow::Slot*> crowding;
    for (std::size_t i = 1; i <= crowd; ++i) {
        crowding.push_back(&window.open());
    }
    for (std::size_t i = 1; i <= crowd; ++i) {
        ReorderWindow::Slot& slot = *crowding[i - 1];
        slot.entry = {{"file", "f" + std::to_string(i)}};
        slot.content = "bytes of f" + std::to_string(i);
        slot.content.resize(std::size_t{1} << 20, ' ');
        window.partDone(slot);
    }
    std::atomic<bool> laterBegan{false};
    std::thread worker([&] {
        window.awaitRoom(later);
        laterBegan = true;
        later.entry = {{"file", "later"}};
        later.content = "bytes of later";
        window.partDone(later);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(laterBegan.load());
    window.awaitRoom(oldest);  // returns at once
    oldest.entry = {{"file", "f0"}};
    oldest.content = "bytes of f0";
    window.partDone(oldest);
    worker.join();
    EXPECT_TRUE(laterBegan.load());
    window.rethrowFailure();
    ASSERT_EQ(sink.files.size(), crowd + 2);
    EXPECT_EQ(sink.files[1], "later");
}

}  // namespace
