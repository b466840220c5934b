#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A fixed number of threads running tasks from a bounded queue in the order they were added.
// Each task is told which worker runs it, so that it can use what that worker owns (its own
// HTTP client, for one). The tasks know nothing of threads. A task that throws does not stop the
// others: the pool keeps the first exception and finish() hands it on.
class WorkerPool {
  public:
    using Task = std::function<void(std::size_t worker)>;

    // Starts `workers` threads (at least one); `enqueue` blocks while `queueLimit` tasks wait.
    WorkerPool(std::size_t workers, std::size_t queueLimit);
    // Runs what is queued, then joins the threads; an exception kept is dropped.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t size() const { return threads.size(); }

    // Adds a task, waiting for room in the queue.
    void enqueue(Task task);
    // Puts `tasks` ahead of everything queued, in their order, without waiting for room: for a
    // task handing out the pieces of its own work, which must never wait on a full queue that
    // only workers can empty.
    void enqueueNext(std::vector<Task> tasks);
    // Waits until every task added so far has run and joins the threads, then rethrows the first
    // exception a task threw, if any (once: a later call returns).
    void finish();

  private:
    void join();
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
    std::exception_ptr failure;      // the first a task threw
    std::vector<std::thread> threads;
};
