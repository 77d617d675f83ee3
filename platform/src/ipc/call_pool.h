// The call connections to one owner, shared by its remote binders: a pool of slots a calling
// thread takes an idle connection from, or puts a new one into, and gives it back to after its
// call; connections of calls beyond the pool's size are kept apart until their call ends.
//
// Taking an idle connection (idle to busy) and giving one back (busy to idle) need no lock;
// everything else (the methods named ...Locked) happens under the owner's lock: a connection
// is closed only by the thread that took it out of its slot, there and then, and an empty slot
// is filled only while the owner's binder is alive. Every descriptor found in a slot under the
// lock is therefore open and this process's own, which lets shutDownLocked() shut down those in
// calls and a forked child close the copies of all of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipc/limits.h"

namespace binder_host::ipc {

// The slots' words and the hint of where a thread looks first; the pool's own.
namespace pool_detail {

// One slot of the pool: empty, or a connection and whether a call has it. The word is the
// whole of the slot's state, so a compare-exchange that takes an idle connection takes the
// very one idle there at that moment: a descriptor closed and reopened under the same number
// in between (ABA) is just the connection now idle there, and as much the taker's alone.
using SlotWord = uint64_t;
constexpr SlotWord kEmptySlot = 0;
constexpr SlotWord kHeld = SlotWord{1} << 32;
constexpr SlotWord kBusy = SlotWord{1} << 33;

inline SlotWord slotWord(int fd, bool busy) {
    return kHeld | (busy ? kBusy : 0) | static_cast<uint32_t>(fd);
}
inline int slotFd(SlotWord word) {
    return static_cast<int>(static_cast<uint32_t>(word));
}
inline bool slotIdle(SlotWord word) {
    return (word & (kHeld | kBusy)) == kHeld;
}

// Where this thread looks first, plus one (0 before its first call): the slot it last had,
// so that threads calling side by side each keep to a slot of their own and seldom meet on
// one. Any binder's pool; it is only a hint. Plain data in the initial-exec model (__thread:
// constant-initialised, so reached without a TLS wrapper from other units).
extern __thread uint32_t tSlotHint __attribute__((tls_model("initial-exec"), visibility("hidden")));
extern std::atomic<uint32_t> nextSlotHint __attribute__((visibility("hidden")));

inline size_t slotHint() {
    if (tSlotHint == 0) {
        tSlotHint = nextSlotHint.fetch_add(1, std::memory_order_relaxed) % kPooledConnections + 1;
    }
    return tSlotHint - 1;
}

}  // namespace pool_detail

// A call connection taken for one call, and the slot of the pool it goes back to.
struct Lease {
    static constexpr size_t kNoSlot = static_cast<size_t>(-1);  // one of the overflow
    int fd = -1;
    size_t slot = kNoSlot;
};

// Hidden: used only inside the library, so that the calls of the hot path (takeIdle,
// storeIdle) are direct.
class __attribute__((visibility("hidden"))) CallPool {
  public:
    // `first` (-1 for none) becomes the first idle connection; the pool owns it.
    explicit CallPool(int first);
    CallPool(const CallPool&) = delete;
    CallPool& operator=(const CallPool&) = delete;

    // An idle connection, taken without the lock; false when none is idle.
    bool takeIdle(Lease* lease);
    // Enters the new connection `fd` as taken by a call: in an empty slot, or else beyond the
    // pool's size.
    void enterBusyLocked(int fd, Lease* lease);
    // Gives a pooled connection back idle after a complete call, without the lock.
    // Sequentially consistent, as the owner's store to its alive flag before shutDownLocked():
    // of a death racing this, either the sweep sees the connection idle and closes it, or the
    // caller sees the death afterwards and calls reclaimLocked(). Also a release: the next call
    // to take it starts after this one is done with it.
    void storeIdle(const Lease& lease);
    // Takes back a connection that storeIdle() gave back as the binder died, and closes it;
    // nothing when the sweep or a call that got past its look at the alive flag took it first.
    void reclaimLocked(const Lease& lease);
    // Takes a connection out after its call: idle in a free slot when it is beyond the pool's
    // size and `keep`, else closed.
    void endLocked(const Lease& lease, bool keep);
    // The binder died: calls in flight wake with an end of file (their threads close their
    // connections), idle connections are closed.
    void shutDownLocked();
    // Closes every connection in the pool; no call runs any more.
    void closeLocked();
    // In a forked child: closes the copies of the parent's connections (close only: the parent
    // goes on using them, idle or in a call of a thread that did not come along).
    void closeCopiesInChild();

  private:
    // Puts `fd` into an empty slot, as taken by a call or idle; false when none is empty.
    bool placeLocked(int fd, bool busy, size_t* slot);

    std::atomic<uint64_t> slots_[kPooledConnections] = {};
    // Connections of calls beyond the pool's size; closed after their call unless a slot
    // has come free.
    std::vector<int> overflow_;
};

// Taking and giving back are on every call's path: inline.
inline bool CallPool::takeIdle(Lease* lease) {
    using namespace pool_detail;
    const size_t start = slotHint();
    for (size_t i = 0; i < kPooledConnections; ++i) {
        const size_t at = (start + i) % kPooledConnections;
        SlotWord word = slots_[at].load(std::memory_order_relaxed);
        if (!slotIdle(word)) continue;
        // Acquire: the call that gave the connection back is done with it before this one
        // writes on it. A failed exchange means another thread took it first; the next
        // slot will do.
        if (slots_[at].compare_exchange_strong(word, word | kBusy, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
            lease->fd = slotFd(word);
            lease->slot = at;
            tSlotHint = static_cast<uint32_t>(at) + 1;
            return true;
        }
    }
    return false;
}

inline void CallPool::storeIdle(const Lease& lease) {
    using namespace pool_detail;
    slots_[lease.slot].store(slotWord(lease.fd, false), std::memory_order_seq_cst);
}

}  // namespace binder_host::ipc
