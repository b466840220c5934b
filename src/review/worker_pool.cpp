/*
 * Callers append tasks to one mutex-guarded deque, and workers take them from the front and run
 * them with the lock released. Once closing is set, workers drain the queue before they leave.
 */
#include "review/worker_pool.h"

#include <algorithm>

WorkerPool::WorkerPool(std::size_t workers, std::size_t limit)
    : queueLimit(std::max<std::size_t>(limit, 1)) {
    workers = std::max<std::size_t>(workers, 1);
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        threads.emplace_back([this, i] { run(i); });
    }
}

WorkerPool::~WorkerPool() {
    finish();
}

void WorkerPool::enqueue(Task task) {
    std::unique_lock lock(mutex);
    if (queue.size() >= queueLimit) {
        // Full: wait until the workers have taken half, then fill it again in one go, rather
        // than waking for every task they take.
        ++waitingForRoom;
        // With a limit of 8 a blocked caller resumes at 4 queued tasks; with a limit of 1 it needs
        // an empty queue.
        hasRoom.wait(lock, [this] { return queue.size() <= queueLimit / 2; });
        --waitingForRoom;
    }
    queue.push_back(std::move(task));
    // Read under the lock: a worker not counted idle checks the queue before it waits, so skipping
    // the notify strands no task.
    const bool wake = idleWorkers > 0;
    lock.unlock();
    if (wake) {
        hasWork.notify_one();
    }
}

void WorkerPool::finish() {
    {
        const std::lock_guard lock(mutex);
        closing = true;
    }
    hasWork.notify_all();
    for (std::thread& thread : threads) {
        // False once joined, so the destructor can follow an explicit finish.
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void WorkerPool::run(std::size_t worker) {
    while (true) {
        std::unique_lock lock(mutex);
        if (!closing && queue.empty()) {
            ++idleWorkers;
            hasWork.wait(lock, [this] { return closing || !queue.empty(); });
            --idleWorkers;
        }
        if (queue.empty()) {
            return;  // closing, and nothing is left
        }
        Task task = std::move(queue.front());
        queue.pop_front();
        const bool wake = waitingForRoom > 0 && queue.size() <= queueLimit / 2;
        lock.unlock();
        if (wake) {
            hasRoom.notify_all();
        }
        task(worker);
    }
}
