#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "review/report_sink.h"

// The entries of a run between the walk and the sinks: the walk opens a slot per file in walk
// order, workers complete the slots in any order, and the entries reach every sink in walk
// order as soon as all before them have. At most `capacity` slots are open at once; the walk
// waits for room. A slot may take several work items (parts of one file): it is final when the
// last of them is done.
class ReorderWindow {
  public:
    struct Slot {
        json entry;           // stays null when the file has no entry (interrupted, or outside)
        std::string content;  // the bytes reviewed
        // Runs on the thread that finishes the last part, before the sinks render the entry.
        std::function<void(Slot&)> whenComplete;

      private:
        friend class ReorderWindow;
        std::atomic<std::size_t> partsLeft{0};
        bool ready = false;
        std::vector<std::unique_ptr<PreparedEntry>> prepared;
    };

    // Borrows the sinks; they must outlive the window.
    ReorderWindow(std::vector<ReportSink*> sinks, std::size_t capacity);

    ReorderWindow(const ReorderWindow&) = delete;
    ReorderWindow& operator=(const ReorderWindow&) = delete;

    // The slot of the next entry in walk order, waiting while the window is full. Its entry is
    // final once partDone() has been called `parts` times (at least once) for it.
    Slot& open(std::size_t parts = 1, std::function<void(Slot&)> whenComplete = {});

    // One work item of the slot is over. The last one runs whenComplete, has every sink prepare
    // the entry on this thread, and hands the entries now in order to the sinks. Does not throw:
    // what a sink throws is kept for rethrowFailure().
    void partDone(Slot& slot) noexcept;

    // Rethrows the first exception a sink or whenComplete threw, if any.
    void rethrowFailure();

  private:
    void drain(std::unique_lock<std::mutex>& lock) noexcept;
    void deliver(Slot& slot) noexcept;
    void keepFailure() noexcept;  // called without `mutex` held

    std::vector<ReportSink*> sinks;
    std::unique_ptr<Slot[]> slots;
    std::size_t capacity;

    std::mutex mutex;
    std::condition_variable hasRoom;
    std::size_t head = 0;  // the oldest slot not yet handed to the sinks
    std::size_t tail = 0;  // the next slot to open
    bool draining = false;
    std::exception_ptr failure;
};
