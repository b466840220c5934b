#include "review/reorder_window.h"

#include <algorithm>
#include <utility>

ReorderWindow::ReorderWindow(std::vector<ReportSink*> sinks, std::size_t capacity)
    : sinks(std::move(sinks)),
      slots(std::make_unique<Slot[]>(std::max<std::size_t>(capacity, 1))),
      capacity(std::max<std::size_t>(capacity, 1)) {}

ReorderWindow::Slot& ReorderWindow::open(std::size_t parts,
                                         std::function<void(Slot&)> whenComplete) {
    std::unique_lock lock(mutex);
    hasRoom.wait(lock, [this] { return tail - head < capacity; });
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
    // The last part: the entry is final. Rendering happens here, on the worker, outside the lock.
    try {
        if (slot.whenComplete) {
            slot.whenComplete(slot);
        }
        if (!slot.entry.is_null()) {
            const ReviewedFile file{slot.entry, slot.content};
            slot.prepared.resize(sinks.size());
            for (std::size_t i = 0; i < sinks.size(); ++i) {
                slot.prepared[i] = sinks[i]->prepare(file);
            }
        }
    } catch (...) {
        keepFailure();
    }
    std::unique_lock lock(mutex);
    slot.ready = true;
    if (!draining) {
        drain(lock);
    }
}

void ReorderWindow::drain(std::unique_lock<std::mutex>& lock) noexcept {
    draining = true;
    while (head != tail && slots[head % capacity].ready) {
        Slot& slot = slots[head % capacity];
        lock.unlock();
        deliver(slot);
        lock.lock();
        slot.ready = false;
        ++head;
        hasRoom.notify_one();
    }
    draining = false;
}

void ReorderWindow::deliver(Slot& slot) noexcept {
    try {
        if (!slot.entry.is_null()) {
            for (std::size_t i = 0; i < sinks.size(); ++i) {
                sinks[i]->add({slot.entry, slot.content,
                               i < slot.prepared.size() ? slot.prepared[i].get() : nullptr});
            }
        }
    } catch (...) {
        keepFailure();
    }
    // Written: nothing of the entry is kept.
    slot.entry = json();
    std::string().swap(slot.content);
    slot.prepared.clear();
    slot.whenComplete = nullptr;
}

void ReorderWindow::keepFailure() noexcept {
    const std::lock_guard lock(mutex);
    if (!failure) {
        failure = std::current_exception();
    }
}

void ReorderWindow::rethrowFailure() {
    const std::lock_guard lock(mutex);
    if (failure) {
        std::rethrow_exception(failure);
    }
}
