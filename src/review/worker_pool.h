#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A fixed number of threads running tasks from a bounded queue in the order they were added.
// Each task is told which worker runs it, so that it can use what that worker owns (its own
// HTTP client, for one). The tasks know nothing of threads.
class WorkerPool {
  public:
    using Task = std::function<void(std::size_t worker)>;

    // Starts `workers` threads (at least one); `enqueue` blocks while `queueLimit` tasks wait.
    WorkerPool(std::size_t workers, std::size_t queueLimit);
    // Runs what is queued, then joins the threads.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t size() const { return threads.size(); }

    // Adds a task, waiting for room in the queue. A task must not throw.
    void enqueue(Task task);
    // Puts `tasks` ahead of everything queued, in their order, without waiting for room: for a
    // task handing out the pieces of its own work, which must never wait on a full queue that
    // only workers can empty.
    void enqueueNext(std::vector<Task> tasks);
    // Waits until every task added so far has run, then joins the threads. Idempotent.
    void finish();

  private:
    void run(std::size_t worker);

    std::mutex mutex;
    std::condition_variable hasWork;
    std::condition_variable hasRoom;
    std::deque<Task> queue;
    std::size_t queueLimit;
    bool closing = false;
    std::size_t idleWorkers = 0;     // workers waiting for a task
    std::size_t waitingForRoom = 0;  // callers of enqueue waiting for room
    std::size_t running = 0;         // tasks being run right now
    std::vector<std::thread> threads;
};
