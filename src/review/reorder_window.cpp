#include "review/reorder_window.h"

#include <algorithm>
#include <utility>

ReorderWindow::ReorderWindow(std::vector<ReportSink*> sinks, std::size_t capacity, Writing writing)
    : sinks(std::move(sinks)),
      slots(std::make_unique<Slot[]>(std::max<std::size_t>(capacity, 1))),
      capacity(std::max<std::size_t>(capacity, 1)) {
    if (writing == Writing::OnItsOwnThread) {
        writer = std::thread([this] { write(); });
    }
}

ReorderWindow::~ReorderWindow() {
    finishWriting();
}

void ReorderWindow::finishWriting() noexcept {
    {
        const std::lock_guard lock(mutex);
        closing = true;
    }
    writerWake.notify_all();
    if (writer.joinable()) {
        writer.join();
    }
}

void ReorderWindow::write() noexcept {
    const std::size_t batch = std::max<std::size_t>(capacity / 2, 1);
    std::unique_lock lock(mutex);
    while (true) {
        writerWaiting = true;
        writerWake.wait(lock, [&] {
            return closing || (headReady() && (tail - head >= batch || waitingForRoom > 0));
        });
        writerWaiting = false;
        if (!headReady()) {
            return;  // closing: what is not complete by now never will be
        }
        while (headReady()) {
            handOnHead(lock, true);
        }
    }
}

ReorderWindow::Slot& ReorderWindow::open(std::size_t parts,
                                         std::function<void(Slot&)> whenComplete) {
    std::vector<Spent> freed;  // destroyed after the lock is released
    std::unique_lock lock(mutex);
    freed.swap(spent);
    if (tail - head >= capacity || heldBytes > kMostHeldBytes) {
        // Full: wait until half of it is written, rather than waking for every entry.
        ++waitingForRoom;
        writerWake.notify_one();  // the writer may be waiting for more to write at once
        hasRoom.wait(lock, [this] { return hasRoomAgain(); });
        --waitingForRoom;
    }
    Slot& slot = slots[tail % capacity];
    ++tail;
    slot.partsLeft.store(std::max<std::size_t>(parts, 1));
    slot.whenComplete = std::move(whenComplete);
    return slot;
}

void ReorderWindow::partDone(Slot& slot) noexcept {
    if (slot.partsLeft.fetch_sub(1) != 1) {
        return;
    }
    // The last part: the entry is final.
    try {
        if (slot.whenComplete) {
            slot.whenComplete(slot);
        }
    } catch (...) {
        keepFailure();
    }
    if (writer.joinable()) {
        // The writer is woken once half the window waits for it, not for every entry: waking a
        // thread costs the worker more than handing it one entry saves.
        bool wake = false;
        {
            const std::lock_guard lock(mutex);
            slot.ready = true;
            heldBytes += slot.content.size();
            wake = writerWaiting && tail - head >= std::max<std::size_t>(capacity / 2, 1);
        }
        if (wake) {
            writerWake.notify_one();
        }
        return;
    }
    // Rendering happens here, on the worker, outside the lock; writing on whichever worker
    // completes the oldest entry.
    prepare(slot);
    std::unique_lock lock(mutex);
    slot.ready = true;
    heldBytes += slot.content.size();
    if (!draining) {
        drain(lock);
    }
}

void ReorderWindow::prepare(Slot& slot) noexcept {
    try {
        if (!slot.entry.is_null()) {
            const ReviewedFile file{slot.entry, slot.content, slot.outcome};
            slot.prepared.resize(sinks.size());
            for (std::size_t i = 0; i < sinks.size(); ++i) {
                slot.prepared[i] = sinks[i]->prepare(file);
            }
        }
    } catch (...) {
        keepFailure();
    }
}

void ReorderWindow::drain(std::unique_lock<std::mutex>& lock) noexcept {
    draining = true;
    while (headReady()) {
        handOnHead(lock, false);
    }
    draining = false;
}

void ReorderWindow::handOnHead(std::unique_lock<std::mutex>& lock, bool render) noexcept {
    Slot& slot = slots[head % capacity];
    const std::size_t bytes = slot.content.size();
    lock.unlock();
    Spent kept;
    if (render) {
        prepare(slot);
        deliver(slot, &kept);
    } else {
        deliver(slot);
    }
    lock.lock();
    if (render) {
        try {
            spent.push_back(std::move(kept));
        } catch (...) {
            // No room to keep it: freed here after all.
        }
    }
    slot.ready = false;
    ++head;
    heldBytes -= bytes;
    if (waitingForRoom > 0 && hasRoomAgain()) {
        hasRoom.notify_all();
    }
}

void ReorderWindow::deliver(Slot& slot, Spent* keep) noexcept {
    try {
        if (!slot.entry.is_null()) {
            for (std::size_t i = 0; i < sinks.size(); ++i) {
                sinks[i]->add({slot.entry, slot.content, slot.outcome,
                               i < slot.prepared.size() ? slot.prepared[i].get() : nullptr});
            }
        }
    } catch (...) {
        keepFailure();
    }
    // Written: nothing of the entry is kept here.
    if (keep != nullptr) {
        keep->entry = std::move(slot.entry);
        keep->content = std::move(slot.content);
    }
    slot.entry = json();
    std::string().swap(slot.content);
    slot.prepared.clear();
    slot.whenComplete = nullptr;
    slot.outcome = FileOutcome::Reviewed;
}

void ReorderWindow::keepFailure() noexcept {
    const std::lock_guard lock(mutex);
    if (!failure) {
        failure = std::current_exception();
    }
}

void ReorderWindow::rethrowFailure() {
    finishWriting();
    const std::lock_guard lock(mutex);
    std::vector<Spent>().swap(spent);
    if (failure) {
        std::rethrow_exception(failure);
    }
}
