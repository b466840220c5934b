#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/worker_pool.h"
#include "review/file_review.h"
#include "review/reorder_window.h"
#include "review/report_sink.h"
#include "review/review_events.h"
#include "review/run_stats.h"

class AiClient;
class FolderWalk;

// One pass over a folder: the walk hands out the files in walk order, the workers review them
// (a file in parts as one work item per part), and the reorder window hands each entry to the
// sinks in walk order as soon as it and all before it are final. With one worker the files are
// reviewed on the walk's thread, one after the other, while a thread of the window's own writes
// the outputs; with several, a pool runs the reviews and the workers write.
class ReviewPass {
  public:
    // `clientOf(worker)` is the model client of a worker, used by that worker only. `stop`, when
    // given, ends the pass: no new file is taken up. Borrows everything.
    ReviewPass(FileReview& files, std::function<AiClient&(std::size_t)> clientOf, std::size_t jobs,
               RunStats& stats, ReviewEvents& events, const std::atomic<bool>* stop);

    // Reviews what `walk` of `folder` (as given) admits into `sinks`. With `statRoot` (the
    // folder's handle; -1 for none), a file whose stats prove it unchanged is taken from the
    // cache without being read. `workersDone` runs once every file handed out is done, however
    // the pass ends. What a review, the walk or a sink throws comes out after that (with one
    // worker, a review's at once); a stop leaves the remaining slots without entries, and the
    // caller tells.
    void run(FolderWalk& walk, const std::string& folder, const std::vector<ReportSink*>& sinks,
             int statRoot, const std::function<void()>& workersDone);

  private:
    using Task = WorkerPool::Task;

    // Runs a file's first work item: at once with one worker, queued with several.
    template <typename Item>
    void hand(Item&& item) {
        if (pool) {
            pool->enqueue(Task(std::forward<Item>(item)));
        } else {
            item(0);
        }
    }
    // Runs the work items of a file's parts: ahead of the queue, or at once in order.
    void handParts(std::vector<Task> tasks);
    // Reviews the file of `slot`; a file in parts has its parts handed out, and they complete
    // the slot. A slot left without an entry is passed over (see ReorderWindow::Slot).
    void reviewInto(ReorderWindow& window, ReorderWindow::Slot& slot, const std::string& path,
                    SourceOrigin origin, std::size_t worker);
    // Fills the slot with a result that needs no more work.
    void complete(ReorderWindow::Slot& slot, const std::string& path, FileResult file);
    void reviewParts(ReorderWindow& window, ReorderWindow::Slot& slot,
                     std::shared_ptr<FileInParts> file);
    // The entry of a file is made: counted and said.
    void finished(ReorderWindow::Slot& slot, const std::string& path);
    bool stopRequested() const { return stop != nullptr && stop->load(); }

    FileReview& files;
    std::function<AiClient&(std::size_t)> clientOf;
    std::size_t jobs;
    RunStats& stats;
    ReviewEvents& events;
    const std::atomic<bool>* stop;
    const std::filesystem::path* root = nullptr;  // the walk's, during run()
    const std::string* folder = nullptr;          // as given, during run()
    int statRoot = -1;                            // during run()
    bool keepDumped = false;         // during run(): every sink takes cached reviews as their text
    std::optional<WorkerPool> pool;  // with several workers, during run()
};
