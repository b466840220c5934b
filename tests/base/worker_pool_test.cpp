#include "base/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(WorkerPool, RunsEveryTaskOnceOnItsWorkersAndFinishesWhatIsQueued) {
    constexpr std::size_t kTasks = 500;
    std::vector<std::atomic<int>> runs(kTasks);
    std::mutex mutex;
    std::set<std::size_t> workersSeen;
    {
        WorkerPool pool(4, 3);
        EXPECT_EQ(pool.size(), 4u);
        for (std::size_t i = 0; i < kTasks; ++i) {
            pool.enqueue([&, i](std::size_t worker) {
                runs[i].fetch_add(1);
                const std::lock_guard lock(mutex);
                workersSeen.insert(worker);
            });
        }
        pool.finish();
        pool.finish();  // a second call changes nothing
    }
    for (std::size_t i = 0; i < kTasks; ++i) {
        EXPECT_EQ(runs[i].load(), 1) << i;
    }
    for (const std::size_t worker : workersSeen) {
        EXPECT_LT(worker, 4u);
    }
}

// No more tasks run at once than there are workers, and the queue holds no more than its limit:
// a producer faster than the workers is held back.
TEST(WorkerPool, BoundsTasksInFlightAndWaiting) {
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> started{0};
    WorkerPool pool(3, 2);
    for (int i = 0; i < 30; ++i) {
        pool.enqueue([&](std::size_t) {
            const int now = running.fetch_add(1) + 1;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            started.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            running.fetch_sub(1);
        });
        // What was handed out minus what started can never exceed the queue's limit plus the
        // task a worker has just taken.
        EXPECT_LE(i + 1 - started.load(), 2 + 3);
    }
    pool.finish();
    EXPECT_LE(peak.load(), 3);
    EXPECT_EQ(started.load(), 30);
}

// A task that hands out pieces of its work never waits, even on a full queue, and its pieces run
// ahead of what was queued before them, in their order.
TEST(WorkerPool, PiecesHandedOutByATaskGoAheadWithoutWaiting) {
    std::mutex mutex;
    std::vector<std::string> order;
    const auto note = [&](std::string what) {
        const std::lock_guard lock(mutex);
        order.push_back(std::move(what));
    };
    {
        WorkerPool pool(1, 1);
        std::atomic<bool> handedOut{false};
        pool.enqueue([&](std::size_t) {
            std::vector<WorkerPool::Task> pieces;
            for (int piece = 0; piece < 5; ++piece) {
                pieces.emplace_back(
                    [&, piece](std::size_t) { note("piece " + std::to_string(piece)); });
            }
            // The queue holds "later" already and has room for one task only.
            while (!handedOut.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            pool.enqueueNext(std::move(pieces));
        });
        pool.enqueue([&](std::size_t) { note("later"); });
        handedOut = true;
        pool.finish();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"piece 0", "piece 1", "piece 2", "piece 3",
                                               "piece 4", "later"}));
}

// finish() called while a task still runs keeps every worker for the pieces it hands out.
TEST(WorkerPool, PiecesHandedOutAfterFinishStillRunSideBySide) {
    std::mutex mutex;
    std::condition_variable allHere;
    int arrived = 0;
    std::atomic<int> metTheOthers{0};
    WorkerPool pool(4, 4);
    pool.enqueue([&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // finish() is called now
        std::vector<WorkerPool::Task> pieces;
        for (int piece = 0; piece < 4; ++piece) {
            pieces.emplace_back([&](std::size_t) {
                std::unique_lock lock(mutex);
                ++arrived;
                allHere.notify_all();
                if (allHere.wait_for(lock, std::chrono::seconds(3), [&] { return arrived == 4; })) {
                    metTheOthers.fetch_add(1);
                }
            });
        }
        pool.enqueueNext(std::move(pieces));
    });
    pool.finish();
    EXPECT_EQ(metTheOthers.load(), 4);
}

// A task that throws leaves the others running; finish() hands on the first exception, once.
TEST(WorkerPool, KeepsTheFirstExceptionForFinish) {
    std::atomic<int> ran{0};
    WorkerPool pool(1, 8);
    for (int i = 0; i < 6; ++i) {
        pool.enqueue([&ran, i](std::size_t) {
            ran.fetch_add(1);
            if (i % 2 == 1) {
                throw std::runtime_error("task " + std::to_string(i));
            }
        });
    }
    try {
        pool.finish();
        ADD_FAILURE() << "finish() did not throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "task 1");
    }
    EXPECT_EQ(ran.load(), 6);
    EXPECT_NO_THROW(pool.finish());
}

}  // namespace
