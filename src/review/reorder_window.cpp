#include "review/reorder_window.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

// About what a value takes in memory: a node per value, a map node per member, and the text of
// every string and key too long to be kept inside its object.
std::size_t approximateBytes(const json& value) {
    constexpr std::size_t kMemberNode = 64;
    constexpr std::size_t kInlineText = 15;
    const auto textBytes = [](const std::string& text) {
        return text.size() > kInlineText ? text.size() + 1 : 0;
    };
    std::size_t bytes = 0;
    std::vector<const json*> pending{&value};
    while (!pending.empty()) {
        const json* node = pending.back();
        pending.pop_back();
        bytes += sizeof(json);
        if (node->is_string()) {
            bytes += textBytes(node->get_ref<const std::string&>());
        } else if (node->is_object()) {
            for (const auto& [key, member] : node->get_ref<const json::object_t&>()) {
                bytes += kMemberNode + textBytes(key);
                pending.push_back(&member);
            }
        } else if (node->is_array()) {
            bytes += node->size() * sizeof(json);
            for (const json& element : *node) {
                pending.push_back(&element);
            }
        }
    }
    return bytes;
}

}  // namespace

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
    hasRoom.notify_all();
    if (writer.joinable()) {
        writer.join();
    }
}

void ReorderWindow::write() noexcept {
    std::unique_lock lock(mutex);
    while (true) {
        writerWaiting = true;
        writerWake.wait(lock, [&] {
            return closing || (headReady() && (batchWaiting() || waitingForRoom > 0));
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
    // The entries written meanwhile, freed once the lock is released; also after a wait for
    // room, which the writer may have made by writing many.
    const auto takeSpent = [&] {
        std::move(spent.begin(), spent.end(), std::back_inserter(freed));
        spent.clear();
    };
    takeSpent();
    if (tail - head >= capacity || heldBytes > kMostHeldBytes) {
        // Full: wait until half of it is written, rather than waking for every entry.
        ++waitingForRoom;
        writerWake.notify_one();  // the writer may be waiting for more to write at once
        hasRoom.wait(lock, [this] { return hasRoomAgain(); });
        --waitingForRoom;
        takeSpent();
    }
    Slot& slot = slots[tail % capacity];
    ++tail;
    slot.partsLeft.store(std::max<std::size_t>(parts, 1));
    slot.whenComplete = std::move(whenComplete);
    return slot;
}

void ReorderWindow::awaitRoom(const Slot& slot) {
    if (!crowded.load(std::memory_order_relaxed)) {
        return;
    }
    std::unique_lock lock(mutex);
    ++workersWaiting;
    hasRoom.wait(lock, [&] {
        return heldBytes <= kMostHeldBytes || closing || &slots[head % capacity] == &slot;
    });
    --workersWaiting;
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
    const std::size_t bytes =
        slot.content.size() + slot.dumpedResult.size() + approximateBytes(slot.entry);
    if (writer.joinable()) {
        // The writer is woken once half the window or a few MiB wait for it, not for every
        // entry: waking a thread costs the worker more than handing it one entry saves.
        bool wake = false;
        {
            const std::lock_guard lock(mutex);
            slot.ready = true;
            slot.bytes = bytes;
            heldBytes += bytes;
            crowded.store(heldBytes > kMostHeldBytes, std::memory_order_relaxed);
            wake = writerWaiting && batchWaiting();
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
    slot.bytes = bytes;
    heldBytes += bytes;
    crowded.store(heldBytes > kMostHeldBytes, std::memory_order_relaxed);
    if (!draining) {
        drain(lock);
    }
}

void ReorderWindow::prepare(Slot& slot) noexcept {
    try {
        if (!slot.entry.is_null()) {
            const ReviewedFile file{slot.entry, slot.content, slot.outcome, nullptr,
                                    slot.dumpedResult};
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
    const std::size_t bytes = slot.bytes;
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
    slot.bytes = 0;
    ++head;
    heldBytes -= bytes;
    crowded.store(heldBytes > kMostHeldBytes, std::memory_order_relaxed);
    // A waiting worker goes on once there is room or its slot is the oldest.
    if ((waitingForRoom > 0 && hasRoomAgain()) || workersWaiting > 0) {
        hasRoom.notify_all();
    }
}

void ReorderWindow::deliver(Slot& slot, Spent* keep) noexcept {
    try {
        if (!slot.entry.is_null()) {
            for (std::size_t i = 0; i < sinks.size(); ++i) {
                sinks[i]->add({slot.entry, slot.content, slot.outcome,
                               i < slot.prepared.size() ? slot.prepared[i].get() : nullptr,
                               slot.dumpedResult});
            }
        }
    } catch (...) {
        keepFailure();
    }
    // Written: nothing of the entry is kept here.
    if (keep != nullptr) {
        keep->entry = std::move(slot.entry);
        keep->content = std::move(slot.content);
        keep->dumpedResult = std::move(slot.dumpedResult);
    }
    slot.entry = json();
    std::string().swap(slot.content);
    std::string().swap(slot.dumpedResult);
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
