#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "review/report_sink.h"

// The entries of a run between the walk and the sinks: the walk opens a slot per file in walk
// order, workers complete the slots in any order, and the entries reach every sink in walk
// order as soon as all before them have. At most `capacity` slots are open at once, and the
// completed ones waiting to be written hold at most about kMostHeldBytes of content and entries (a
// large review counts by its size, so that a run of them holds a few at a time, not a window's
// worth); the walk waits for room. A slot may take several work items (parts of one file): it is
// final when the last of them is done.
class ReorderWindow {
  public:
    struct Slot {
        json entry;           // stays null when the file has no entry (interrupted, or outside)
        std::string content;  // the bytes reviewed
        FileOutcome outcome = FileOutcome::Reviewed;
        std::string dumpedResult;  // see ReviewedFile::dumpedResult
        // Runs on the thread that finishes the last part, before the sinks render the entry.
        std::function<void(Slot&)> whenComplete;

      private:
        friend class ReorderWindow;
        std::atomic<std::size_t> partsLeft{0};
        bool ready = false;
        std::size_t bytes = 0;  // what the complete slot holds, counted in heldBytes
        std::vector<std::unique_ptr<PreparedEntry>> prepared;
    };

    // Where the entries are rendered and handed to the sinks.
    enum class Writing {
        // Rendered on the worker that completes an entry; handed on by whichever worker
        // completes the oldest one. For several workers.
        ByTheWorkers,
        // Rendered and handed on by a thread of the window's own, so that one worker does not
        // wait for the outputs.
        OnItsOwnThread,
    };

    // Borrows the sinks; they must outlive the window.
    ReorderWindow(std::vector<ReportSink*> sinks, std::size_t capacity,
                  Writing writing = Writing::ByTheWorkers);
    // Hands on the entries that are complete, drops the others.
    ~ReorderWindow();

    ReorderWindow(const ReorderWindow&) = delete;
    ReorderWindow& operator=(const ReorderWindow&) = delete;

    // The slot of the next entry in walk order, waiting while the window is full. Its entry is
    // final once partDone() has been called `parts` times (at least once) for it.
    Slot& open(std::size_t parts = 1, std::function<void(Slot&)> whenComplete = {});

    // The slot takes `more` work items beyond those it was opened with (the parts of a file
    // found to go in parts). Called by one of the slot's work items before it is done.
    void addParts(Slot& slot, std::size_t more) { slot.partsLeft.fetch_add(more); }

    // Called by a worker before it reviews the file of `slot`: waits while the complete slots
    // waiting to be written hold more than kMostHeldBytes, unless `slot` is the oldest one not
    // written, which all the others wait for. The walk opens the slots of queued files before
    // their reviews' sizes are known; this keeps the workers from piling up more.
    void awaitRoom(const Slot& slot);

    // One work item of the slot is over. The last one runs whenComplete, has every sink prepare
    // the entry on this thread, and hands the entries now in order to the sinks. Does not throw:
    // what a sink throws is kept for rethrowFailure().
    void partDone(Slot& slot) noexcept;

    // Once every slot opened is complete: waits until all are handed to the sinks, then
    // rethrows the first exception a sink or whenComplete threw, if any.
    void rethrowFailure();

    static constexpr std::size_t kMostHeldBytes = std::size_t{64} << 20;
    // The writer thread is woken once this much waits to be written, however few entries.
    static constexpr std::size_t kWriterBatchBytes = std::size_t{4} << 20;

  private:
    // After the window was full: half of it is free again.
    bool hasRoomAgain() const {
        return tail - head <= capacity / 2 && heldBytes <= kMostHeldBytes / 2;
    }
    bool headReady() const { return head != tail && slots[head % capacity].ready; }
    // Whether the writer thread has enough waiting to be worth waking.
    bool batchWaiting() const {
        return tail - head >= std::max<std::size_t>(capacity / 2, 1) ||
               heldBytes >= kWriterBatchBytes;
    }
    void finishWriting() noexcept;
    void write() noexcept;  // the writer thread
    void prepare(Slot& slot) noexcept;
    void drain(std::unique_lock<std::mutex>& lock) noexcept;
    // Hands the oldest slot, which is ready, to the sinks (rendering it first when asked) and
    // frees its place; `lock` is released meanwhile.
    void handOnHead(std::unique_lock<std::mutex>& lock, bool render) noexcept;
    // What a delivered slot held, when the walk's thread frees it (see `spent`).
    struct Spent {
        json entry;
        std::string content;
        std::string dumpedResult;
    };
    // Hands the slot's entry to the sinks and empties the slot; with `keep`, the entry and the
    // content move there instead of being freed.
    void deliver(Slot& slot, Spent* keep = nullptr) noexcept;
    void keepFailure() noexcept;  // called without `mutex` held

    std::vector<ReportSink*> sinks;
    std::unique_ptr<Slot[]> slots;
    std::size_t capacity;

    std::mutex mutex;
    std::condition_variable hasRoom;
    std::size_t head = 0;  // the oldest slot not yet handed to the sinks
    std::size_t tail = 0;  // the next slot to open
    bool draining = false;
    bool closing = false;
    bool writerWaiting = false;
    std::size_t waitingForRoom = 0;    // callers of open() waiting for room
    std::size_t workersWaiting = 0;    // callers of awaitRoom() waiting
    std::atomic<bool> crowded{false};  // heldBytes > kMostHeldBytes, read without the lock
    std::size_t heldBytes = 0;         // content and entries of the complete slots not yet written
    std::condition_variable writerWake;
    std::exception_ptr failure;
    // With a writer thread: the entries it has handed on, freed by the thread that opens the
    // slots, which made them. Memory freed on another thread than it was taken on goes through
    // the allocator's shared lock, which the two threads then fight over for every entry.
    std::vector<Spent> spent;
    std::thread writer;  // last: started once everything else is set
};
