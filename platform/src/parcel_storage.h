// What a parcel's storage is to both the core and the ipc layer's frames, beneath both, so
// that the frame reader reaches nothing of the core and the core nothing of the ipc layer.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstddef>

namespace binder_host {

// A copy of n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as a head and a tail word that
// overlap where n is less than two words.
template <typename Word>
inline void copyEnds(uint8_t* to, const uint8_t* from, size_t n) {
    Word head;
    Word tail;
    memcpy(&head, from, sizeof head);
    memcpy(&tail, from + n - sizeof tail, sizeof tail);
    memcpy(to, &head, sizeof head);
    memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

// Copies `n` bytes between buffers that do not overlap. The copies of a small call (its
// parcel's bytes into a frame and out of one, a few dozen bytes) are a few moves inline, where
// a call into the C library would cost more than the copy; longer ones take that call.
inline void copyBytes(uint8_t* to, const uint8_t* from, size_t n) {
    if (n > 128) {
        memcpy(to, from, n);
        return;
    }
    if (n >= 16) {
        // 16-byte moves, the last one overlapping the one before it.
        for (size_t i = 0; i + 16 < n; i += 16) memcpy(to + i, from + i, 16);
        memcpy(to + n - 16, from + n - 16, 16);
        return;
    }
    if (n >= 8) {
        copyEnds<uint64_t>(to, from, n);
        return;
    }
    if (n >= 4) {
        copyEnds<uint32_t>(to, from, n);
        return;
    }
    if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// What a binder object takes in a parcel's bytes; an object section names its offset there.
constexpr size_t kParcelBinderSize = 8;

// The one block of storage kept from a parcel that took over a received frame's storage
// (parcelOver in remote.h), once that parcel is deleted, for the next large frame a reader
// receives: its pages are in memory already, where the allocator would hand them back to the
// kernel and the reader fault in fresh ones for every frame. Its capacity lies in its first
// bytes while it waits here.
inline std::atomic<uint8_t*> keptFrameBlock{nullptr};

// Keeps `block` (malloc'd, `capacity` bytes; ownership passes here) when it is larger than the
// one kept, freeing the smaller of the two; the store only ever holds one.
inline void keepFrameBlock(uint8_t* block, size_t capacity) {
    if (capacity < sizeof capacity) {
        free(block);
        return;
    }
    memcpy(block, &capacity, sizeof capacity);
    uint8_t* other = keptFrameBlock.exchange(block, std::memory_order_acq_rel);
    if (other == nullptr) return;
    size_t otherCapacity;
    memcpy(&otherCapacity, other, sizeof otherCapacity);
    if (otherCapacity <= capacity) {
        free(other);
        return;
    }
    // The one there was larger: it goes back. Whatever that displaces (this block, or one
    // another thread kept meanwhile) is freed.
    free(keptFrameBlock.exchange(other, std::memory_order_acq_rel));
}

// The kept block, when one of at least `atLeast` bytes is kept: the caller owns it then
// (malloc'd, *capacity bytes, contents undefined). Null otherwise, *capacity untouched.
inline uint8_t* takeFrameBlock(size_t atLeast, size_t* capacity) {
    uint8_t* block = keptFrameBlock.exchange(nullptr, std::memory_order_acq_rel);
    if (block == nullptr) return nullptr;
    size_t kept;
    memcpy(&kept, block, sizeof kept);
    if (kept < atLeast) {
        keepFrameBlock(block, kept);
        return nullptr;
    }
    *capacity = kept;
    return block;
}

}  // namespace binder_host
