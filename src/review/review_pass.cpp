#include "review/review_pass.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "review/parts_record.h"
#include "scan/folder_walk.h"

namespace {

// How far the walk may run ahead of the workers. A deep queue lets the walk hand out files in
// bursts, so that workers of a cached run seldom sleep and wake; the paths it holds are small.
constexpr std::size_t kQueuedFilesPerWorker = 64;
// How far finished entries may run ahead of the oldest unfinished one, per worker: room for the
// queue and the files in review, so that one slow file does not stall the others at once.
constexpr std::size_t kWindowSlotsPerWorker = 2 * kQueuedFilesPerWorker;

// Ends one work item of a slot however the item ends, so that a review that throws never leaves
// the window waiting for it.
class WorkItem {
  public:
    WorkItem(ReorderWindow& window, ReorderWindow::Slot& slot) : window(window), slot(slot) {}
    ~WorkItem() { window.partDone(slot); }
    WorkItem(const WorkItem&) = delete;
    WorkItem& operator=(const WorkItem&) = delete;

  private:
    ReorderWindow& window;
    ReorderWindow::Slot& slot;
};

}  // namespace

ReviewPass::ReviewPass(FileReview& files, std::function<AiClient&(std::size_t)> clientOf,
                       std::size_t jobs, RunStats& stats, ReviewEvents& events,
                       const std::atomic<bool>* stop)
    : files(files),
      clientOf(std::move(clientOf)),
      jobs(std::max<std::size_t>(jobs, 1)),
      stats(stats),
      events(events),
      stop(stop) {}

void ReviewPass::run(FolderWalk& walk, const std::string& walkedFolder,
                     const std::vector<ReportSink*>& sinks, int walkedStatRoot,
                     const std::function<void()>& workersDone) {
    root = &walk.canonicalRoot();
    folder = &walkedFolder;
    statRoot = walkedStatRoot;
    keepDumped = std::all_of(sinks.begin(), sinks.end(),
                             [](const ReportSink* sink) { return sink->takesDumpedReviews(); });
    ReorderWindow window(
        sinks, kWindowSlotsPerWorker * jobs,
        jobs > 1 ? ReorderWindow::Writing::ByTheWorkers : ReorderWindow::Writing::OnItsOwnThread);
    if (jobs > 1) {
        pool.emplace(jobs, kQueuedFilesPerWorker * jobs);
    }
    try {
        while (!stopRequested()) {
            std::optional<WalkedSource> source = walk.next();
            if (!source) {
                break;
            }
            stats.found.fetch_add(1);
            ReorderWindow::Slot& slot = window.open();
            const SourceOrigin origin =
                source->isLink ? SourceOrigin::WalkedLink : SourceOrigin::WalkedFile;
            hand([this, &window, &slot, path = std::move(source->path),
                  origin](std::size_t worker) { reviewInto(window, slot, path, origin, worker); });
        }
    } catch (...) {
        // The files already handed out finish before the error travels on; the first error
        // stands, not what a worker threw meanwhile.
        stats.walkFinished = true;
        pool.reset();
        workersDone();
        throw;
    }
    stats.walkFinished = true;
    std::exception_ptr reviewFailure;
    if (pool) {
        try {
            pool->finish();  // rethrows what a review threw
        } catch (...) {
            reviewFailure = std::current_exception();
        }
        pool.reset();
    }
    workersDone();
    if (reviewFailure) {
        std::rethrow_exception(reviewFailure);
    }
    window.rethrowFailure();
}

void ReviewPass::handParts(std::vector<Task> tasks) {
    if (pool) {
        pool->enqueueNext(std::move(tasks));
        return;
    }
    for (Task& task : tasks) {
        task(0);
    }
}

void ReviewPass::reviewInto(ReorderWindow& window, ReorderWindow::Slot& slot,
                            const std::string& path, SourceOrigin origin, std::size_t worker) {
    const WorkItem item(window, slot);
    if (pool) {
        // The walk opened the slots of queued files before their reviews' sizes were known.
        window.awaitRoom(slot);
    }
    if (stopRequested()) {
        return;
    }
    const std::string_view below = walkedPathBelow(*folder, path);
    if (statRoot >= 0) {
        if (std::optional<FileResult> cached = files.reviewByStats(
                path, below, origin == SourceOrigin::WalkedLink, statRoot, keepDumped)) {
            complete(slot, path, std::move(*cached));
            return;
        }
    }
    FileResult file = files.review(path, clientOf(worker), origin, *root, below, keepDumped);
    switch (file.kind) {
        case FileResult::Kind::Outside:
            stats.found.fetch_sub(1);
            return;
        case FileResult::Kind::InParts:
            reviewParts(window, slot, std::move(file.parts));
            return;
        case FileResult::Kind::Done:
            break;
    }
    complete(slot, path, std::move(file));
}

void ReviewPass::complete(ReorderWindow::Slot& slot, const std::string& path, FileResult file) {
    if (file.dumpedResult.empty()) {
        slot.entry = {
            {"file", path}, {"language", languageOfPath(path)}, {"result", std::move(file.result)}};
    } else {
        // The result stays text: every sink takes it so.
        slot.entry = {{"file", path}, {"language", languageOfPath(path)}};
        slot.dumpedResult = std::move(file.dumpedResult);
    }
    slot.outcome = file.outcome;
    slot.content.assign(file.content);
    finished(slot, path);
}

void ReviewPass::finished(ReorderWindow::Slot& slot, const std::string& path) {
    stats.done.fetch_add(1);
    // A dumped result holds no "error".
    events.fileFinished(
        path, slot.outcome,
        slot.dumpedResult.empty() ? errorTextOf(slot.entry.at("result")) : std::string_view());
}

void ReviewPass::reviewParts(ReorderWindow& window, ReorderWindow::Slot& slot,
                             std::shared_ptr<FileInParts> file) {
    // The last part to finish completes the slot; when a part threw, the slot stays without an
    // entry and the exception ends the run.
    slot.whenComplete = [this, file](ReorderWindow::Slot& complete) {
        if (!file->complete()) {
            return;
        }
        complete.entry = {{"file", file->path()},
                          {"language", file->language()},
                          {"result", files.finishParts(*file)}};
        complete.outcome = file->outcome();
        complete.content = file->takeContent();
        finished(complete, file->path());
    };
    window.addParts(slot, file->partCount());
    std::vector<Task> tasks;
    tasks.reserve(file->partCount());
    for (std::size_t index = 0; index < file->partCount(); ++index) {
        tasks.emplace_back([this, &window, &slot, file, index](std::size_t worker) {
            const WorkItem item(window, slot);
            files.reviewPart(*file, index, clientOf(worker));
        });
    }
    handParts(std::move(tasks));
}
