#include "ipc/call_pool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace binder_host::ipc {

using namespace pool_detail;

__thread uint32_t pool_detail::tSlotHint = 0;
std::atomic<uint32_t> pool_detail::nextSlotHint{0};

CallPool::CallPool(int first) {
    if (first >= 0) slots_[0].store(slotWord(first, false), std::memory_order_relaxed);
}

bool CallPool::placeLocked(int fd, bool busy, size_t* slot) {
    const size_t start = slotHint();
    for (size_t i = 0; i < kPooledConnections; ++i) {
        const size_t at = (start + i) % kPooledConnections;
        // An empty slot stays empty until filled under the lock, so no exchange is needed;
        // release: an idle connection may be taken the moment it is stored.
        if (slots_[at].load(std::memory_order_relaxed) != kEmptySlot) continue;
        slots_[at].store(slotWord(fd, busy), std::memory_order_release);
        *slot = at;
        if (busy) tSlotHint = static_cast<uint32_t>(at) + 1;
        return true;
    }
    return false;
}

void CallPool::enterBusyLocked(int fd, Lease* lease) {
    lease->fd = fd;
    if (!placeLocked(fd, true, &lease->slot)) {
        lease->slot = Lease::kNoSlot;
        overflow_.push_back(fd);
    }
}

void CallPool::reclaimLocked(const Lease& lease) {
    SlotWord expected = slotWord(lease.fd, false);
    if (slots_[lease.slot].compare_exchange_strong(expected, kEmptySlot,
                                                   std::memory_order_acquire)) {
        close(lease.fd);
    }
}

void CallPool::endLocked(const Lease& lease, bool keep) {
    if (lease.slot != Lease::kNoSlot) {
        slots_[lease.slot].store(kEmptySlot, std::memory_order_relaxed);
    } else {
        overflow_.erase(std::find(overflow_.begin(), overflow_.end(), lease.fd));
        size_t slot = 0;
        if (keep && placeLocked(lease.fd, false, &slot)) return;
    }
    close(lease.fd);
}

void CallPool::shutDownLocked() {
    // All of these are this process's own (a forked child dropped the parent's).
    for (auto& slot : slots_) {
        SlotWord word = slot.load(std::memory_order_seq_cst);
        while ((word & kHeld) != 0) {
            // Taken by a call: only its thread may close it, and it will once woken.
            if ((word & kBusy) != 0) {
                shutdown(slotFd(word), SHUT_RDWR);
                break;
            }
            // Idle: closed once claimed, since a caller may take it until then; a failed
            // claim reloads the word, now busy or else empty.
            if (slot.compare_exchange_weak(word, kEmptySlot, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
                close(slotFd(word));
                break;
            }
        }
    }
    for (int fd : overflow_) shutdown(fd, SHUT_RDWR);
}

void CallPool::closeLocked() {
    // No call runs any more, so every connection left is idle.
    for (auto& slot : slots_) {
        const SlotWord word = slot.exchange(kEmptySlot, std::memory_order_acquire);
        if ((word & kHeld) != 0) close(slotFd(word));
    }
}

void CallPool::closeCopiesInChild() {
    for (auto& slot : slots_) {
        const SlotWord word = slot.exchange(kEmptySlot, std::memory_order_relaxed);
        if ((word & kHeld) != 0) close(slotFd(word));
    }
    for (int fd : overflow_) close(fd);
    overflow_.clear();
}

}  // namespace binder_host::ipc
