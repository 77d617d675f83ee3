/*
 * Turns dump arguments, object lists, service names and reference datagrams into bytes and back,
 * and cuts a received byte stream into frames. The decoders treat their input as unverified: each
 * length is compared with what is left before it is used, and results are written out only once
 * the whole input has passed. FrameReader works in a cycle: roomElsewhere says where the next read
 * may put its bytes, nextFrame is called until it yields no more, and endTurnWithBytes moves an
 * unfinished frame out of the caller's scratch buffer into storage of the reader's own. Beside the
 * bytes it keeps segments, which record up to which offset the bytes came from which sender. A
 * FrameReader error sticks, so after the first one no more frames come out.
 */
#include "ipc/frame.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "ipc/limits.h"
#include "parcel_storage.h"

namespace binder_host::ipc {

// Layout: a count, then for each argument its length and its bytes without the terminating null.
// The single argument "-a" takes 4 + 4 + 2 = 10 bytes. The first loop must add up exactly what the
// second one writes, since the buffer is not grown in between.
std::vector<uint8_t> encodeDumpArgs(const char* const* args, uint32_t numArgs) {
    size_t total = 4;
    for (uint32_t i = 0; i < numArgs; ++i) total += 4 + strlen(args[i]);
    std::vector<uint8_t> out(total);
    putU32(out.data(), numArgs);
    size_t at = 4;
    for (uint32_t i = 0; i < numArgs; ++i) {
        const size_t n = strlen(args[i]);
        putU32(out.data() + at, static_cast<uint32_t>(n));
        memcpy(out.data() + at + 4, args[i], n);
        at += 4 + n;
    }
    return out;
}

// Reverses encodeDumpArgs. False means the payload was refused, and `out` is then left as it was.
bool decodeDumpArgs(const uint8_t* payload, size_t length, std::vector<std::string>* out) {
    if (length < 4) return false;
    const uint32_t count = getU32(payload);
    // Checked before the reserve below, so that a count from the wire cannot ask for an arbitrary
    // amount of memory.
    if (count > kMaxDumpArgs) return false;
    std::vector<std::string> args;
    args.reserve(count);
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        // `at` never passes `length`, so the subtraction cannot wrap. Comparing n with the
        // remainder, rather than at + n with length, keeps a huge n from overflowing the sum.
        if (length - at < 4) return false;
        const uint32_t n = getU32(payload + at);
        at += 4;
        if (n > length - at) return false;
        const char* text = reinterpret_cast<const char*>(payload + at);
        // The encoder measures with strlen, so an argument with a null inside cannot have come
        // from it, and would be cut short when read as a C string.
        if (memchr(text, 0, n) != nullptr) return false;
        args.emplace_back(text, n);
        at += n;
    }
    // Bytes left after the last argument make the whole payload invalid.
    if (at != length) return false;
    *out = std::move(args);
    return true;
}

// The switch has no default, which lets a compiler warn when a new enumerator is not handled; a
// value outside the enum falls through to "?".
const char* objectsErrorName(ObjectsError error) {
    switch (error) {
        case ObjectsError::kNone:
            return "none";
        case ObjectsError::kTruncated:
            return "object section truncated";
        case ObjectsError::kTooMany:
            return "too many objects";
        case ObjectsError::kBadKind:
            return "unknown object kind";
        case ObjectsError::kBadOffset:
            return "bad object offset";
        case ObjectsError::kBadEndpoint:
            return "bad endpoint name";
        case ObjectsError::kBadName:
            return "bad service name";
        case ObjectsError::kBadToken:
            return "object token 0, or a pid out of range";
    }
    return "?";
}

// Appends to `out`: the count, the fixed-size entries, then up to three optional parts in this
// order: the endpoint name if an entry is sender-owned, the list of published names, the list of
// third-party names. No flag says which parts are there; decodeObjects works it out from the kinds
// of the entries, so both must keep the same order and conditions.
void encodeObjects(const std::vector<WireObject>& objects, const std::string& endpoint,
                   std::vector<uint8_t>* out) {
    bool senderOwned = false;
    const size_t start = out->size();
    out->resize(start + 4 + objects.size() * kObjectEntrySize);
    uint8_t* p = out->data() + start;
    putU32(p, static_cast<uint32_t>(objects.size()));
    p += 4;
    std::vector<const std::string*> names;
    std::vector<const std::string*> third;
    for (const WireObject& object : objects) {
        uint64_t token = object.token;
        if (object.kind == ObjectKind::kReceiverPublished) {
            // The token of a published entry is replaced by its index in the name list. For kinds
            // published, sender-owned, published, the entries carry 0, the object's own token, and
            // 1.
            token = names.size();
            names.push_back(&object.name);
        } else if (object.kind == ObjectKind::kThirdOwned ||
                   object.kind == ObjectKind::kThirdPublished) {
            third.push_back(&object.name);
        }
        putU32(p, object.offset);
        putU32(p + 4, static_cast<uint32_t>(object.kind));
        putU64(p + 8, token);
        p += kObjectEntrySize;
        senderOwned = senderOwned || object.kind == ObjectKind::kSenderOwned;
    }
    // Each resize may move the buffer, so the write position is kept as an offset and the address
    // taken afresh; `p` above must not be used from here on.
    auto putString = [out](const std::string& text) {
        const size_t at = out->size();
        out->resize(at + 4 + text.size());
        putU32(out->data() + at, static_cast<uint32_t>(text.size()));
        memcpy(out->data() + at + 4, text.data(), text.size());
    };
    if (senderOwned) putString(endpoint);
    auto putList = [&](const std::vector<const std::string*>& list) {
        const size_t at = out->size();
        out->resize(at + 4);
        putU32(out->data() + at, static_cast<uint32_t>(list.size()));
        for (const std::string* name : list) putString(*name);
    };
    if (!names.empty()) putList(names);
    if (!third.empty()) putList(third);
}

namespace {

// A socket file name, what instance names escape to: never a path, never hidden.
bool isServiceFileName(const std::string& name) {
    // Refusing a leading dot also rules out "." and "..", and '/' is not in the set below, so the
    // name cannot lead out of its directory.
    if (name.empty() || name[0] == '.') return false;
    for (char c : name) {
        const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '%';
        if (!fine) return false;
    }
    return true;
}

// Endpoint names are ours to make: letters, digits, '-', '@'; never a path.
bool isEndpointName(const std::string& name) {
    // An empty name passes here; decodeObjects refuses length 0 before it asks.
    for (char c : name) {
        const bool fine = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '@';
        if (!fine) return false;
    }
    return true;
}

bool isThird(ObjectKind kind) {
    return kind == ObjectKind::kThirdOwned || kind == ObjectKind::kThirdPublished;
}

}  // namespace

// Reads one length-prefixed service name from the front of `p`. Bytes may follow it: `consumed`
// tells the caller where they start, and is set only on success.
bool decodeServiceName(const uint8_t* p, size_t length, size_t* consumed, std::string* name) {
    if (length < 4) return false;
    const uint32_t n = getU32(p);
    // The first check above guarantees length >= 4, so length - 4 cannot wrap.
    if (n == 0 || n > kMaxServiceName || n > length - 4) return false;
    std::string read(reinterpret_cast<const char*>(p + 4), n);
    if (!isServiceFileName(read)) return false;
    *consumed = 4 + n;
    *name = std::move(read);
    return true;
}

// Reads what encodeObjects wrote from the front of `p`; the rest of the input is the parcel that
// the entries' offsets point into. The outputs are set only when kNone is returned.
ObjectsError decodeObjects(const uint8_t* p, size_t length, size_t* consumed,
                           std::vector<WireObject>* objects, std::string* endpoint) {
    if (length < 4) return ObjectsError::kTruncated;
    const uint32_t count = getU32(p);
    if (count > kMaxObjectsPerParcel) return ObjectsError::kTooMany;
    size_t at = 4;
    // Dividing the remaining bytes avoids multiplying a count from the wire. Once this passes, the
    // loop below can read its entries without further length checks.
    if ((length - at) / kObjectEntrySize < count) return ObjectsError::kTruncated;
    std::vector<WireObject> read;
    read.reserve(count);
    bool senderOwned = false;
    for (uint32_t i = 0; i < count; ++i, at += kObjectEntrySize) {
        const uint32_t offset = getU32(p + at);
        const uint32_t kind = getU32(p + at + 4);
        const uint64_t token = getU64(p + at + 8);
        if (kind < static_cast<uint32_t>(ObjectKind::kSenderOwned) ||
            kind > static_cast<uint32_t>(ObjectKind::kThirdPublished)) {
            return ObjectsError::kBadKind;
        }
        // Offsets are multiples of 4 and ascend without overlap. If kParcelBinderSize were 24, an
        // entry at 8 would let the next one start at 32 at the earliest.
        if (offset % 4 != 0 || (!read.empty() && offset < read.back().offset + kParcelBinderSize)) {
            return ObjectsError::kBadOffset;
        }
        read.push_back(WireObject{offset, static_cast<ObjectKind>(kind), token, std::string()});
        senderOwned = senderOwned || kind == static_cast<uint32_t>(ObjectKind::kSenderOwned);
    }
    std::string name;
    // Present only when an entry is sender-owned. Without one, `name` stays empty and the caller's
    // endpoint is set to the empty string.
    if (senderOwned) {
        if (length - at < 4) return ObjectsError::kTruncated;
        const uint32_t n = getU32(p + at);
        at += 4;
        if (n == 0 || n > kMaxEndpointName) return ObjectsError::kBadEndpoint;
        if (n > length - at) return ObjectsError::kTruncated;
        name.assign(reinterpret_cast<const char*>(p + at), n);
        at += n;
        if (!isEndpointName(name)) return ObjectsError::kBadEndpoint;
    }
    size_t published = 0;
    // Published entries must carry 0, 1, 2 and so on in entry order. That allows the loop below to
    // hand out the names by walking the entries once, with no lookup by index.
    for (const WireObject& object : read) {
        if (object.kind != ObjectKind::kReceiverPublished) continue;
        if (object.token != published) return ObjectsError::kBadName;  // in order, each once
        ++published;
    }
    if (published > 0) {
        if (length - at < 4) return ObjectsError::kTruncated;
        // The list's own count must agree with the number of published entries, otherwise names
        // and entries could not be paired one to one.
        if (getU32(p + at) != published) return ObjectsError::kBadName;
        at += 4;
        for (WireObject& object : read) {
            if (object.kind != ObjectKind::kReceiverPublished) continue;
            if (length - at < 4) return ObjectsError::kTruncated;
            const uint32_t n = getU32(p + at);
            at += 4;
            // A socket file name: what instance names escape to, never a path.
            if (n == 0 || n > kMaxServiceName) return ObjectsError::kBadName;
            if (n > length - at) return ObjectsError::kTruncated;
            object.name.assign(reinterpret_cast<const char*>(p + at), n);
            at += n;
            if (!isServiceFileName(object.name)) return ObjectsError::kBadName;
        }
    }
    size_t third = 0;
    for (const WireObject& object : read) third += isThird(object.kind) ? 1 : 0;
    // Third-party names follow in entry order, with both kinds sharing one list. The kind of the
    // entry decides whether its name is held to the endpoint rules or to the service file name
    // rules.
    if (third > 0) {
        if (length - at < 4) return ObjectsError::kTruncated;
        if (getU32(p + at) != third) return ObjectsError::kBadName;
        at += 4;
        for (WireObject& object : read) {
            if (!isThird(object.kind)) continue;
            if (length - at < 4) return ObjectsError::kTruncated;
            const uint32_t n = getU32(p + at);
            at += 4;
            const bool owned = object.kind == ObjectKind::kThirdOwned;
            if (n == 0 || n > (owned ? kMaxEndpointName : kMaxServiceName)) {
                return owned ? ObjectsError::kBadEndpoint : ObjectsError::kBadName;
            }
            if (n > length - at) return ObjectsError::kTruncated;
            object.name.assign(reinterpret_cast<const char*>(p + at), n);
            at += n;
            if (owned && !isEndpointName(object.name)) return ObjectsError::kBadEndpoint;
            if (!owned && !isServiceFileName(object.name)) return ObjectsError::kBadName;
        }
    }
    const size_t parcelBytes = length - at;
    // Only the last entry is measured against the parcel, relying on the ascending order checked
    // above. The size is compared by subtraction after the offset is known to fit, so nothing
    // wraps.
    if (!read.empty() && (read.back().offset > parcelBytes ||
                          parcelBytes - read.back().offset < kParcelBinderSize)) {
        return ObjectsError::kBadOffset;
    }
    // No object has token 0 (drawToken never gives it). Taken in as the sender's own, such an
    // entry would become a remote binder for the sender's endpoint as if it were a service,
    // whose import nothing ever gives back.
    for (const WireObject& object : read) {
        // Published entries are exempt because their token is an index, and the first one is
        // rightly 0.
        if (object.kind != ObjectKind::kReceiverPublished && object.token == 0) {
            return ObjectsError::kBadToken;
        }
        // A pid, which must not wrap to some other process's.
        if (object.kind == ObjectKind::kThirdPublished && object.token > INT32_MAX) {
            return ObjectsError::kBadToken;
        }
    }
    *consumed = at;
    *objects = std::move(read);
    *endpoint = std::move(name);
    return ObjectsError::kNone;
}

// Writes magic at 0, token at 4 and count at 12; `p` must have room for kReleaseSize bytes.
void encodeRelease(uint8_t* p, const Release& release) {
    putU32(p, kReleaseMagic);
    putU64(p + 4, release.token);
    putU64(p + 12, release.count);
}

bool decodeRelease(const uint8_t* p, size_t length, Release* out) {
    // The length is tested first, so the magic is not read from a datagram that is too short. A
    // longer one is refused as well.
    if (length != kReleaseSize || getU32(p) != kReleaseMagic) return false;
    out->token = getU64(p + 4);
    out->count = getU64(p + 12);
    return true;
}

void encodeSettle(uint8_t* p, const Settle& settle) {
    putU32(p, kSettleMagic);
    putU64(p + 4, settle.token);
    putU32(p + 12, static_cast<uint32_t>(settle.grantor));
    putU32(p + 16, settle.taken ? 1 : 0);
    putU64(p + 20, settle.count);
}

// Takes exactly one settle datagram; `out` is written only after all checks have passed.
bool decodeSettle(const uint8_t* p, size_t length, Settle* out) {
    if (length != kSettleSize || getU32(p) != kSettleMagic) return false;
    const uint32_t grantor = getU32(p + 12);
    const uint32_t taken = getU32(p + 16);
    // A grantor above INT32_MAX would turn negative as a pid_t, and 0 names no process. `taken`
    // must be exactly 0 or 1, the two values encodeSettle writes.
    if (grantor == 0 || grantor > INT32_MAX || taken > 1) return false;
    out->token = getU64(p + 4);
    out->grantor = static_cast<pid_t>(grantor);
    out->taken = taken == 1;
    out->count = getU64(p + 20);
    return true;
}

const char* readErrorName(ReadError error) {
    switch (error) {
        case ReadError::kNone:
            return "none";
        case ReadError::kBadMagic:
            return "bad magic";
        case ReadError::kBadVersion:
            return "unknown protocol version";
        case ReadError::kBadKind:
            return "unknown frame kind";
        case ReadError::kTooLong:
            return "frame too long";
        case ReadError::kUnexpectedKind:
            return "unexpected frame kind";
        case ReadError::kMixedSenders:
            return "one frame from two senders";
        case ReadError::kNoMemory:
            return "no memory";
    }
    return "?";
}

// Frees the storage, which also gives its bytes back to the budget, and then the segment array
// unless it is the inline one. segments_ still holds the old pointer afterwards, so the reader
// must not receive again.
void FrameReader::release() {
    resize(0);
    if (segments_ != inlineSegments_) free(segments_);
}

// Doubles the array on each call and then appends, so it is meant for when the array is full. The
// first array is a member and cannot go to realloc, hence malloc and copy. On failure the old
// array is untouched.
bool FrameReader::pushSegment(const Segment& segment) {
    const size_t capacity = segmentCapacity_ * 2;
    auto* grown = static_cast<Segment*>(malloc(capacity * sizeof(Segment)));
    if (grown == nullptr) return false;
    memcpy(grown, segments_, segmentCount_ * sizeof(Segment));
    if (segments_ != inlineSegments_) free(segments_);
    segments_ = grown;
    segmentCapacity_ = capacity;
    segments_[segmentCount_++] = segment;
    return true;
}

// Removes the first n segments; n must not exceed segmentCount_. The ranges may overlap, so this
// needs memmove.
void FrameReader::dropSegments(size_t n) {
    if (n == 0) return;
    segmentCount_ -= n;
    if (segmentCount_ > 0) memmove(segments_, segments_ + n, segmentCount_ * sizeof(Segment));
}

// Grows, shrinks or, with 0, frees the reader's own storage. When realloc fails, the old block and
// its capacity stay valid, which lets callers retry with a smaller size.
bool FrameReader::resize(size_t capacity) {
    if (capacity == capacity_) return true;
    uint8_t* storage = nullptr;
    if (capacity > 0) {
        storage = static_cast<uint8_t*>(realloc(own_, capacity));
        if (storage == nullptr) return false;
    } else {
        free(own_);
    }
    setStorage(storage, capacity);
    return true;
}

// Records a new storage block and its capacity, but neither frees the old block nor copies from
// it; callers have done so before. The shared budget moves by the difference: going from 100 to
// 300 bytes adds 200.
void FrameReader::setStorage(uint8_t* storage, size_t capacity) {
    if (budget_ != nullptr) {
        if (capacity > capacity_) {
            budget_->fetch_add(capacity - capacity_, std::memory_order_relaxed);
        } else {
            budget_->fetch_sub(capacity_ - capacity, std::memory_order_relaxed);
        }
    }
    // While the unread bytes lie in scratch, data_ must go on pointing there: keepPending
    // allocates first and copies from data_ afterwards.
    if (!inScratch_) data_ = storage;
    own_ = storage;
    capacity_ = capacity;
    keptBlock_ = false;
}

// Swaps the storage for a block from takeFrameBlock. Bytes are copied from the start of own_, so
// keepPending must have run first. When no block is to be had, it returns false and changes
// nothing.
bool FrameReader::takeKeptBlock(size_t total) {
    size_t capacity = 0;
    uint8_t* block = takeFrameBlock(total, &capacity);
    if (block == nullptr) return false;
    // roomElsewhere calls this only when end_ + want exceeds capacity_ and the frame reaches at
    // least that far, so a block that holds `total` is larger than the present storage.
    assert(!inScratch_ && capacity > capacity_);
    if (end_ > 0) memcpy(block, own_, end_);
    free(own_);
    setStorage(block, capacity);
    // Set after setStorage, which clears the flag.
    keptBlock_ = true;
    return true;
}

// Moves the unread bytes to the start of the reader's own storage, out of scratch if they are
// there. With begin_ 100 and end_ 130, the 30 bytes go to offset 0 and a segment ending at 130
// then ends at 30. On failure the segments are already shifted while begin_ is not, so the caller
// must set an error that sticks, as both callers do.
bool FrameReader::keepPending() {
    const size_t n = pending();
    for (size_t i = 0; i < segmentCount_; ++i) segments_[i].end -= begin_;
    if (inScratch_) {
        // Exactly what is left: a frame cut at the end of a read is most often small.
        if (n > capacity_ && !resize(n)) return false;
        if (n > 0) memcpy(own_, data_ + begin_, n);
        inScratch_ = false;
        data_ = own_;
    } else if (begin_ > 0) {
        memmove(own_, own_ + begin_, n);
    }
    begin_ = 0;
    end_ = n;
    return true;
}

// Gives the place and size for the next read, or null once an error is set. Payload pointers of
// frames taken earlier are invalid after this call, since storage may be freed, moved or
// overwritten.
uint8_t* FrameReader::roomElsewhere(uint8_t* scratch, size_t scratchSize, size_t chunk,
                                    size_t* size) {
    *size = 0;
    if (error_ != ReadError::kNone) return nullptr;
    // With nothing unread, the read can go to the caller's scratch buffer and the reader needs no
    // storage of its own, so what it had is freed.
    if (pending() == 0 && scratch != nullptr && scratchSize > 0) {
        if (!inScratch_) resize(0);
        segmentCount_ = 0;
        inScratch_ = true;
        data_ = scratch;
        begin_ = end_ = 0;
        *size = scratchSize;
        return scratch;
    }
    if (!keepPending()) {
        error_ = ReadError::kNoMemory;
        return nullptr;
    }
    // Up to the end of the frame when its header says where that is, never more than one
    // chunk beyond what has arrived.
    size_t want = chunk;
    size_t total = 0;
    FrameHeader header{};
    // A header that does not decode leaves `total` at 0, which also rules out the kept block
    // below; nextFrame is what reports the error. With a total of 1000, 400 bytes in and a chunk
    // of 4096, `want` becomes 600.
    if (end_ >= kFrameHeaderSize && decodeHeader(own_, &header) == HeaderError::kNone) {
        total = kFrameHeaderSize + header.length;
        // A frame already whole (the caller did not take it yet) leaves room for one byte.
        want = end_ < total ? std::min(want, total - end_) : 1;
    }
    // Capacity doubles, but goes at most 16 chunks beyond what has arrived unless `want` needs
    // more: with 32 chunks received and a capacity of 32, the new size is 48 chunks, not 64.
    if (end_ + want > capacity_) {
        // Geometric, so that a large frame arriving in chunks is not moved once per chunk.
        const size_t grown = std::max(end_ + want, std::min(capacity_ * 2, end_ + chunk * 16));
        // A large frame takes the kept block, when there is one, for all of it at once: no
        // more moves as it grows, and no fresh pages. Only a frame whose header is in, and
        // only once in the process, holds storage ahead of its bytes that way.
        const bool kept =
            end_ < total && header.length >= kKeptBlockFrameBytes && takeKeptBlock(total);
        // Tried in turn: the kept block, the generous size, then the bare minimum. Only when the
        // last fails does the reader give up.
        if (!kept && !resize(grown) && !resize(end_ + want)) {
            error_ = ReadError::kNoMemory;
            return nullptr;
        }
    }
    *size = capacity_ - end_;
    return own_ + end_;
}

// Takes the next whole frame without copying it; the payload points into the reader's buffer.
// kNone with `got` false means that more bytes are needed.
ReadError FrameReader::nextFrame(Frame* out, bool* got) {
    *got = false;
    if (error_ != ReadError::kNone) return error_;
    const size_t avail = pending();
    if (avail < kFrameHeaderSize) return ReadError::kNone;
    const uint8_t* at = data_ + begin_;
    FrameHeader header;
    switch (decodeHeader(at, &header)) {
        case HeaderError::kNone:
            break;
        case HeaderError::kBadMagic:
            return error_ = ReadError::kBadMagic;
        case HeaderError::kBadVersion:
            return error_ = ReadError::kBadVersion;
        case HeaderError::kBadKind:
            return error_ = ReadError::kBadKind;
        case HeaderError::kTooLong:
            return error_ = ReadError::kTooLong;
    }
    // Checked as soon as the header is in, so that a bad frame is not waited for.
    if ((accepted_ & kindBit(header.kind)) == 0) return error_ = ReadError::kUnexpectedKind;
    const size_t total = kFrameHeaderSize + header.length;
    if (avail < total) return ReadError::kNone;
    // Every byte of the frame must come from the sender of its first byte. Segments wholly
    // before begin_ were dropped as their last frame was taken, so the first one holds it.
    size_t first = 0;
    while (first < segmentCount_ && segments_[first].end <= begin_) ++first;
    assert(first < segmentCount_);
    const Sender sender = segments_[first].sender;
    // Walks the segments up to the one that covers the frame's last byte. With segments ending at
    // 50 and 120 from different senders, a frame of 50 bytes passes and one of 80 is refused.
    for (size_t i = first; i < segmentCount_; ++i) {
        if (segments_[i].sender != sender) return error_ = ReadError::kMixedSenders;
        if (segments_[i].end >= begin_ + total) break;
    }
    out->kind = header.kind;
    out->payload = at + kFrameHeaderSize;
    out->length = header.length;
    out->sender = sender;
    // Set only when the frame fills the reader's own storage from its start to the last byte
    // received, the case in which handOver can give the block away.
    out->owner = !inScratch_ && begin_ == 0 && total == end_ ? this : nullptr;
    begin_ += total;
    // Segments used up by this frame go. One that reaches past it stays, since it also names the
    // sender of the next frame's first bytes.
    size_t done = first;
    while (done < segmentCount_ && segments_[done].end <= begin_) ++done;
    dropSegments(done);
    *got = true;
    return ReadError::kNone;
}

// Gives the caller the storage block itself in place of a copy of the payload; the caller then
// owns it. On false nothing has changed and the payload remains in the reader.
bool FrameReader::handOver(const Frame& frame, uint8_t** block, size_t* capacity) {
    // Whole, from the start of the storage, and the last bytes received: taking the storage
    // loses nothing unread.
    if (frame.owner != this || inScratch_ || own_ == nullptr || pending() != 0 ||
        frame.payload != own_ + kFrameHeaderSize || kFrameHeaderSize + frame.length != end_) {
        return false;
    }
    *block = own_;
    *capacity = capacity_;
    // Detaches the block without freeing it, and takes its capacity off this reader's budget.
    setStorage(nullptr, 0);
    begin_ = end_ = 0;
    dropSegments(segmentCount_);
    return true;
}

// To be called when a round of reading is over and before the scratch buffer is used for anything
// else: unread bytes move to own storage, and with none left the storage is freed.
ReadError FrameReader::endTurnWithBytes() {
    if (error_ != ReadError::kNone) return error_;
    if (pending() == 0) {
        segmentCount_ = 0;
        inScratch_ = false;
        // data_ leaves scratch, and inScratch_ is cleared, before the resize, so that setStorage
        // resets data_ along with own_.
        data_ = own_;
        begin_ = end_ = 0;
        resize(0);
        return ReadError::kNone;
    }
    // After this end_ equals the number of unread bytes, which the limit below relies on: 100
    // bytes in a capacity of 5000 shrink to 100. A shrink that fails does no harm, as the larger
    // block stays in use.
    if (!keepPending()) return error_ = ReadError::kNoMemory;
    // Storage stays within twice what has arrived, plus what one more read may need; the
    // kept block stays whole for its frame.
    if (!keptBlock_ && capacity_ > 2 * end_ + kFrameHeaderSize) resize(end_);
    return ReadError::kNone;
}

}  // namespace binder_host::ipc
