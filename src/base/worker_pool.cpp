#include "base/worker_pool.h"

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
    join();
}

void WorkerPool::enqueue(Task task) {
    std::unique_lock lock(mutex);
    if (queue.size() >= queueLimit) {
        // Full: wait until the workers have taken half, then fill it again in one go, rather
        // than waking for every task they take.
        ++waitingForRoom;
        hasRoom.wait(lock, [this] { return queue.size() <= queueLimit / 2; });
        --waitingForRoom;
    }
    queue.push_back(std::move(task));
    const bool wake = idleWorkers > 0;
    lock.unlock();
    if (wake) {
        hasWork.notify_one();
    }
}

void WorkerPool::enqueueNext(std::vector<Task> tasks) {
    {
        const std::lock_guard lock(mutex);
        for (auto task = tasks.rbegin(); task != tasks.rend(); ++task) {
            queue.push_front(std::move(*task));
        }
    }
    hasWork.notify_all();
}

void WorkerPool::finish() {
    join();
    std::exception_ptr first;
    {
        const std::lock_guard lock(mutex);
        std::swap(first, failure);
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

void WorkerPool::join() {
    {
        const std::lock_guard lock(mutex);
        closing = true;
    }
    hasWork.notify_all();
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void WorkerPool::run(std::size_t worker) {
    std::unique_lock lock(mutex);
    while (true) {
        // A task still running may hand out more work, so closing ends a worker only once the
        // queue is empty and no task runs.
        if (queue.empty() && !(closing && running == 0)) {
            ++idleWorkers;
            hasWork.wait(lock, [this] { return !queue.empty() || (closing && running == 0); });
            --idleWorkers;
        }
        if (queue.empty()) {
            return;
        }
        Task task = std::move(queue.front());
        queue.pop_front();
        ++running;
        const bool wake = waitingForRoom > 0 && queue.size() <= queueLimit / 2;
        lock.unlock();
        if (wake) {
            hasRoom.notify_all();
        }
        try {
            task(worker);
        } catch (...) {
            lock.lock();
            if (!failure) {
                failure = std::current_exception();
            }
            lock.unlock();
        }
        task = nullptr;  // what the task holds goes before the lock is taken
        lock.lock();
        if (--running == 0 && closing && queue.empty()) {
            hasWork.notify_all();
        }
    }
}
