// The framing of messages between a client and a service process.
//
// Every message is a 12-byte header followed by `length` payload bytes, all little-endian:
//   u32 magic "QBND" | u16 version | u16 kind | u32 length
// Payloads by kind:
//   transaction  u32 code | u32 flags | u64 target | objects | request parcel bytes
//   reply        i32 transaction status | objects | reply parcel bytes (only when OK)
//   dump         u64 target | u32 argc | argc x (u32 length | bytes); the descriptor to
//                dump to travels beside the frame's bytes as SCM_RIGHTS
//   service call u32 n | n bytes: the socket file name of a service the receiver publishes
//                | then a transaction's payload, target 0
// A u64 is its low u32, then its high one.
// `target` is 0 for the binder published at the socket the connection was made to, else the
// token of an object the receiver exported (see objects.h). `objects` is the section of
// binder objects described below. A request with FLAG_ONEWAY gets no reply; every other
// request gets exactly one, in order. While a request waits for its reply, the receiver may
// send requests of its own the other way on the same connection (calls nested in the one it
// is serving), each answered before the first reply comes.
// A nested request names a service of the receiver's by a service call: the connection may
// have been made to the receiver's endpoint or to another of its services, where target 0
// would name another binder or none. A service call is always two-way and nested; anywhere
// else, or with a name that is not a socket file name, it is a malformed frame.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "ipc/limits.h"

namespace binder_host::ipc {

constexpr uint32_t kFrameMagic = 0x444e4251;  // the bytes "QBND"
constexpr uint16_t kProtocolVersion = 2;
constexpr size_t kFrameHeaderSize = 12;
constexpr size_t kTransactionPrefixSize = 16;  // code, flags, target
constexpr size_t kNoObjectsSize = 4;           // a parcel's object section with no objects
constexpr size_t kReplyPrefixSize = 4;         // status
constexpr size_t kDumpPrefixSize = 8;          // target

enum class FrameKind : uint16_t {
    kTransaction = 1,
    kReply = 2,
    kDump = 3,
    kServiceCall = 4,
};

enum class HeaderError {
    kNone,
    kBadMagic,
    kBadVersion,
    kBadKind,
    kTooLong,
};

struct FrameHeader {
    FrameKind kind;
    uint32_t length;
};

// Little-endian at any alignment; on a little-endian host one unaligned move.
inline void putU32(uint8_t* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(p, &v, sizeof v);
#else
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
#endif
}

inline uint32_t getU32(const uint8_t* p) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
#else
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
#endif
}

inline void putU64(uint8_t* p, uint64_t v) {
    putU32(p, static_cast<uint32_t>(v));
    putU32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline uint64_t getU64(const uint8_t* p) {
    return uint64_t{getU32(p)} | uint64_t{getU32(p + 4)} << 32;
}

// A set of FrameKind values, one bit each.
constexpr uint32_t kindBit(FrameKind kind) {
    return uint32_t{1} << static_cast<uint16_t>(kind);
}

// Writes a header for `length` payload bytes into kFrameHeaderSize bytes at `p`. Inline, as
// the next one: every frame either way goes through them.
inline void encodeHeader(uint8_t* p, FrameKind kind, uint32_t length) {
    putU32(p, kFrameMagic);
    const auto k = static_cast<uint16_t>(kind);
    p[4] = static_cast<uint8_t>(kProtocolVersion);
    p[5] = static_cast<uint8_t>(kProtocolVersion >> 8);
    p[6] = static_cast<uint8_t>(k);
    p[7] = static_cast<uint8_t>(k >> 8);
    putU32(p + 8, length);
}

// Reads the kFrameHeaderSize bytes at `p`. kNone fills *out; any error leaves it untouched.
[[nodiscard]] inline HeaderError decodeHeader(const uint8_t* p, FrameHeader* out) {
    if (getU32(p) != kFrameMagic) return HeaderError::kBadMagic;
    const uint16_t version = static_cast<uint16_t>(p[4] | p[5] << 8);
    if (version != kProtocolVersion) return HeaderError::kBadVersion;
    const uint16_t kind = static_cast<uint16_t>(p[6] | p[7] << 8);
    if (kind != static_cast<uint16_t>(FrameKind::kTransaction) &&
        kind != static_cast<uint16_t>(FrameKind::kReply) &&
        kind != static_cast<uint16_t>(FrameKind::kDump) &&
        kind != static_cast<uint16_t>(FrameKind::kServiceCall)) {
        return HeaderError::kBadKind;
    }
    const uint32_t length = getU32(p + 8);
    if (length > kMaxFramePayload) return HeaderError::kTooLong;
    out->kind = static_cast<FrameKind>(kind);
    out->length = length;
    return HeaderError::kNone;
}

// The head of an outgoing frame: its header, its kind's prefix and the parcel's object
// section, sent in front of the parcel's own bytes. A head whose parcel holds no binder (most
// of them) lives inline, so that a call allocates nothing for it; any other is built in
// `spill()`.
class FrameHead {
  public:
    // Header, transaction prefix and the object count of a parcel without binders.
    static constexpr size_t kInlineBytes =
        kFrameHeaderSize + kTransactionPrefixSize + kNoObjectsSize;

    FrameHead() = default;
    FrameHead(const FrameHead&) = delete;
    FrameHead& operator=(const FrameHead&) = delete;

    // The head is the first `n` (at most kInlineBytes) bytes of the inline storage, whose
    // contents the caller writes.
    uint8_t* useInline(size_t n) {
        inlineSize_ = n;
        spilled_ = false;
        return inline_;
    }
    // The head is this vector's bytes, from now on.
    std::vector<uint8_t>& spill() {
        spilled_ = true;
        return spill_;
    }
    uint8_t* data() { return spilled_ ? spill_.data() : inline_; }
    const uint8_t* data() const { return spilled_ ? spill_.data() : inline_; }
    size_t size() const { return spilled_ ? spill_.size() : inlineSize_; }

  private:
    uint8_t inline_[kInlineBytes];
    size_t inlineSize_ = 0;
    bool spilled_ = false;
    std::vector<uint8_t> spill_;
};

// Where the transaction payload of a service call frame's `length` payload bytes at `p`
// begins, and the service's name. False for a name that is missing, too long, not a socket
// file name, or running past the frame; outputs are untouched then.
[[nodiscard]] bool decodeServiceName(const uint8_t* p, size_t length, size_t* consumed,
                                     std::string* name);

// A dump frame's payload for the given arguments (each must be non-null).
std::vector<uint8_t> encodeDumpArgs(const char* const* args, uint32_t numArgs);

// Splits a dump frame's payload into its arguments. False for a payload that is not exactly
// a well-formed argument list (too many arguments, a length past the end, trailing bytes, an
// argument with a zero byte); *out is untouched then.
[[nodiscard]] bool decodeDumpArgs(const uint8_t* payload, size_t length,
                                  std::vector<std::string>* out);

// Binder objects in a parcel that crosses processes travel beside its bytes, as a section in
// front of them: u32 count | count x (u32 offset | u32 kind | u64 token) | then, when any
// object is the sender's own, u32 length | the sender's endpoint name | then, when any is a
// service of the receiver's, u32 n | n x (u32 length | socket file name), which those
// objects' tokens index | then, when any is a third process's, u32 n | n x (u32 length |
// name), one per such object in entry order: the owner's endpoint name (kThirdOwned) or the
// service's socket file name (kThirdPublished). At each offset the parcel's bytes hold the
// object's place (kParcelBinderSize bytes), which the receiver fills in again.
//
// Passing on. A process B holding object T of process A (A's endpoint E) writes it into a
// parcel for a process C:
//  1. Before the parcel goes out, B asks A, in a two-way grant request (a transaction to
//     target T with code kGrantCode, below) over B's own connection to E (or over the link
//     of a call of A's that B is serving), to count a grant of T from B to C. A honours it
//     only when the request's own credentials say it is from a process holding T (counted, or
//     granted T itself); the grant is B's doing, not yet C's holding: A keeps T alive for it
//     and watches C, but C is not a holder until C says so. A limits the grants pending from
//     one process (kMaxPendingGrantsPerPeer) and the grantees they name
//     (kMaxPendingGranteesPerPeer).
//  2. The entry for C is kThirdOwned: token T, the name E. B's parcel, and its reference to
//     T, can go only after A's answer, so T cannot vanish in between.
//  3. C, decoding the parcel, imports T from A (one remote binder per (E, T): the one it may
//     already hold) and settles the grant in a settle datagram to A's endpoint (below): taken,
//     A moves it into C's count, which C gives back in its releases as it would a count A
//     sent itself; refused (a parcel C does not take), A drops it. C's calls on T go to E on
//     its own connections, with its own identity; sent back to A, T is kReceiverOwned.
//  4. Nothing is left behind: C's death drops its grants with its counts; a grant whose
//     grantor died is dropped when C has not settled it within kOrphanGrantMillis (a dead
//     sender's frames are read within that bound); a grant B cannot use (its parcel failed
//     before it went) B withdraws with a cancel request. A settle or a release only ever
//     moves what its own sender was granted or holds.
// A service found by name passes on as kThirdPublished: its socket file name, the token the
// pid of the process that publishes it. It is counted by no one; C finds it among its own
// lookup directories, and only where that very process listens.
enum class ObjectKind : uint32_t {
    kSenderOwned = 1,        // a binder local to the sender; the token names it in its exports
    kReceiverOwned = 2,      // a binder local to the receiver, sent back to its owner
    kReceiverPublished = 3,  // a service the receiver publishes, found by its socket's name
    kThirdOwned = 4,         // an object of a third process, granted to the receiver
    kThirdPublished = 5,     // a service of a third process; the token is its pid
};

struct WireObject {
    uint32_t offset;
    ObjectKind kind;
    uint64_t token;    // unused for kReceiverPublished
    std::string name;  // the socket's file name, or for kThirdOwned the owner's endpoint name
};

// The code of a grant request (see passing on, above): far above LAST_CALL_TRANSACTION and
// the runtime's own codes, so that it never reaches a binder. Its parcel: i32 the grantee's
// pid | i32 kGrantAdd or kGrantCancel. Its reply: the status alone.
constexpr uint32_t kGrantCode = 0x7f000001;
constexpr int32_t kGrantAdd = 1;
constexpr int32_t kGrantCancel = 2;

constexpr size_t kObjectEntrySize = 16;

enum class ObjectsError {
    kNone,
    kTruncated,  // the section runs past the frame
    kTooMany,    // more objects than kMaxObjectsPerParcel
    kBadKind,
    kBadOffset,    // unaligned, out of order, overlapping or past the parcel
    kBadEndpoint,  // missing, empty, too long, or holding a byte no endpoint name has
    kBadName,      // a service name that is missing, too long or not a file name
    kBadToken,     // token 0, which no object has, or a third process's pid out of range
};

const char* objectsErrorName(ObjectsError error);

// The section for `objects` (sorted by offset), `endpoint` included when one is the
// sender's own, appended to *out.
void encodeObjects(const std::vector<WireObject>& objects, const std::string& endpoint,
                   std::vector<uint8_t>* out);

// Writes the kNoObjectsSize bytes of the object section of a parcel that holds no binder at
// `at`: what encodeObjects writes for no objects.
inline void encodeNoObjects(uint8_t* at) {
    putU32(at, 0);
}

// Reads the section at the start of the `length` bytes at `p`. On kNone, *consumed is its
// size, *objects and *endpoint what it holds (endpoint empty when no object is the sender's);
// the offsets are checked against the parcel bytes that follow the section. Outputs are
// untouched on any error.
[[nodiscard]] ObjectsError decodeObjects(const uint8_t* p, size_t length, size_t* consumed,
                                         std::vector<WireObject>* objects, std::string* endpoint);

// A holder gives references back to an owner process in a datagram to the owner's endpoint
// (see endpoint.h), outside any connection: u32 magic "QREL" | u64 token | u64 count.
constexpr uint32_t kReleaseMagic = 0x4c455251;  // the bytes "QREL"
constexpr size_t kReleaseSize = 20;

struct Release {
    uint64_t token;
    uint64_t count;
};

// Writes the kReleaseSize bytes of a release datagram at `p`.
void encodeRelease(uint8_t* p, const Release& release);

// Reads a datagram of `length` bytes at `p`. False for anything but exactly a release
// datagram; *out is untouched then.
[[nodiscard]] bool decodeRelease(const uint8_t* p, size_t length, Release* out);

// The grantee of a passed-on object settles its grant in a datagram to the owner's endpoint:
// u32 magic "QSTL" | u64 token | u32 grantor pid | u32 taken (1) or refused (0) | u64 count.
constexpr uint32_t kSettleMagic = 0x4c545351;  // the bytes "QSTL"
constexpr size_t kSettleSize = 28;

struct Settle {
    uint64_t token;
    pid_t grantor;
    bool taken;
    uint64_t count;
};

// Writes the kSettleSize bytes of a settle datagram at `p`.
void encodeSettle(uint8_t* p, const Settle& settle);

// Reads a datagram of `length` bytes at `p`. False for anything but exactly a settle datagram
// with a grantor pid in range and a taken word of 0 or 1; *out is untouched then.
[[nodiscard]] bool decodeSettle(const uint8_t* p, size_t length, Settle* out);

// Who sent a frame, as the kernel attached it to the bytes.
struct Sender {
    uid_t uid = 0;
    pid_t pid = 0;
    bool operator==(const Sender& o) const { return uid == o.uid && pid == o.pid; }
    bool operator!=(const Sender& o) const { return !(*this == o); }
};

// Why a byte stream stopped being a stream of frames.
enum class ReadError {
    kNone,
    kBadMagic,
    kBadVersion,
    kBadKind,
    kTooLong,
    kUnexpectedKind,  // a well-formed frame of a kind this side never receives
    kMixedSenders,    // the bytes of one frame came from two different senders
    kNoMemory,
};

const char* readErrorName(ReadError error);

// One complete frame. `payload` points into the reader's storage (or the caller's scratch
// buffer) and is valid until the next call on the reader.
class FrameReader;

struct Frame {
    FrameKind kind;
    const uint8_t* payload;
    size_t length;
    Sender sender;
    // The reader whose own storage holds this frame and nothing else, so that it can hand
    // that storage over (FrameReader::handOver) instead of the frame being copied; null
    // when the frame shares its storage or lies in a scratch buffer.
    FrameReader* owner = nullptr;
};

// Cuts a byte stream that arrives in pieces of any size into frames, with no socket in sight:
// the caller receives into room(), reports the bytes with commit() and takes frames from
// next() until there are none; endTurn() then keeps what is left for the next turn.
//
// Memory follows what has arrived, never what a header declares: between turns the reader
// holds exactly the bytes of its one unfinished frame (nothing when there is none), and its
// storage grows with them. Every byte of storage is counted in `budget`, when one is given,
// so that a process can bound all its unfinished frames together.
class FrameReader {
  public:
    // `acceptedKinds` is a set of kindBit()s; any other kind is kUnexpectedKind. `scratch`
    // (kept by the caller, any size, usually one per thread) takes the bytes of a turn that
    // begins between frames, so that frames that arrive whole are never copied.
    FrameReader(uint32_t acceptedKinds, std::atomic<size_t>* budget = nullptr)
        : accepted_(acceptedKinds), budget_(budget) {}
    // Inline: a client's call makes and drops one, which mostly never held storage.
    ~FrameReader() {
        if (capacity_ != 0 || segments_ != inlineSegments_) release();
    }
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Where the next bytes go, and how many fit (at least one, unless *size is 0 on no
    // memory). Between frames that is `scratch` whole; inside an unfinished frame, the
    // reader's own storage, at most up to the end of that frame and at most `chunk` bytes
    // beyond what it holds.
    [[nodiscard]] uint8_t* room(uint8_t* scratch, size_t scratchSize, size_t chunk, size_t* size) {
        // Inline for the receive of almost every call: between frames, with no storage of its
        // own to give up, into the scratch.
        if ((inScratch_ || capacity_ == 0) && pending() == 0 && error_ == ReadError::kNone &&
            scratch != nullptr && scratchSize > 0) {
            segmentCount_ = 0;
            inScratch_ = true;
            data_ = scratch;
            begin_ = end_ = 0;
            *size = scratchSize;
            return scratch;
        }
        return roomElsewhere(scratch, scratchSize, chunk, size);
    }
    // The first `n` bytes of the last room() arrived, all from `sender`.
    void commit(size_t n, const Sender& sender) {
        if (n == 0) return;
        end_ += n;
        if (segmentCount_ > 0 && segments_[segmentCount_ - 1].sender == sender) {
            segments_[segmentCount_ - 1].end = end_;
        } else if (segmentCount_ < segmentCapacity_) {
            segments_[segmentCount_++] = Segment{end_, sender};
        } else if (!pushSegment(Segment{end_, sender})) {
            // Bytes whose sender cannot be recorded cannot be served as anyone's.
            error_ = ReadError::kNoMemory;
        }
    }
    // The next complete frame. kNone with *got false when the bytes so far end inside a
    // frame; any other result is final (the stream is broken, later calls repeat it).
    [[nodiscard]] ReadError next(Frame* out, bool* got) {
        // Most calls that find nothing find not even a header: settled without the call.
        if (error_ == ReadError::kNone && pending() < kFrameHeaderSize) {
            *got = false;
            return ReadError::kNone;
        }
        return nextFrame(out, got);
    }
    // The `n` bytes at `at`, just received into the scratch room() gave while the reader held
    // nothing, as one frame when they are exactly one whole frame of an accepted kind: taken
    // where it lies, valid while the scratch is, and the reader still holds nothing. False for
    // anything else, which then goes to commit() and next() as ever (and so does any error).
    [[nodiscard]] bool takeWhole(const uint8_t* at, size_t n, const Sender& sender, Frame* out) {
        if (error_ != ReadError::kNone || pending() != 0 || n < kFrameHeaderSize) return false;
        FrameHeader header;
        if (decodeHeader(at, &header) != HeaderError::kNone ||
            (accepted_ & kindBit(header.kind)) == 0 || kFrameHeaderSize + header.length != n) {
            return false;
        }
        out->kind = header.kind;
        out->payload = at + kFrameHeaderSize;
        out->length = header.length;
        out->sender = sender;
        out->owner = nullptr;
        return true;
    }
    // Keeps what the turn left unread (at most one unfinished frame once next() has run dry,
    // or frames not taken yet) in the reader's own storage, sized to it. kNoMemory when that
    // cannot be had. Frames from next() are invalid afterwards.
    [[nodiscard]] ReadError endTurn() {
        // Inline for the turn of almost every call: nothing left, and no storage of its own
        // to give back, what endTurnWithBytes would find and leave.
        if (error_ == ReadError::kNone && pending() == 0 && capacity_ == 0) {
            segmentCount_ = 0;
            inScratch_ = false;
            data_ = own_;
            begin_ = end_ = 0;
            return ReadError::kNone;
        }
        return endTurnWithBytes();
    }

    // Gives up the storage that holds `frame` (the last frame next() gave, whose `owner` is
    // this reader and which nothing followed) to the caller: *block (malloc'd, the caller's
    // to free) of *capacity bytes, the frame's payload inside it. The reader then holds
    // nothing, and the bytes leave the budget, as they would when the turn ended. False, and
    // nothing changes, when the frame is not alone in the reader's storage.
    [[nodiscard]] bool handOver(const Frame& frame, uint8_t** block, size_t* capacity);

    // Bytes received but not yet taken as frames.
    size_t pending() const { return end_ - begin_; }
    // Whether next() would find nothing, and no error: the reader holds no byte.
    bool drained() const { return error_ == ReadError::kNone && pending() == 0; }
    // Whether some bytes of a frame not yet complete are held.
    bool midFrame() const { return pending() > 0; }
    // Bytes of storage held, as counted in the budget.
    size_t held() const { return capacity_; }

  private:
    // One run of bytes from one sender: it ends at offset `end` of data_.
    struct Segment {
        size_t end;
        Sender sender;
    };

    ReadError nextFrame(Frame* out, bool* got);
    // Gives back the storage and the segments' storage, for the destructor.
    void release();
    ReadError endTurnWithBytes();
    uint8_t* roomElsewhere(uint8_t* scratch, size_t scratchSize, size_t chunk, size_t* size);
    bool resize(size_t capacity);
    // Makes `storage` (malloc'd, `capacity` bytes, or null and 0) the reader's own, the
    // budget following; whatever was there is the caller's.
    void setStorage(uint8_t* storage, size_t capacity);
    // Makes the process's kept block (takeFrameBlock) the storage, when it holds `total`
    // bytes; false, with nothing changed, when there is none that large.
    bool takeKeptBlock(size_t total);
    // Moves the unread bytes to the start of the reader's own storage.
    bool keepPending();

    const uint32_t accepted_;
    std::atomic<size_t>* const budget_;
    uint8_t* own_ = nullptr;  // malloc'd, capacity_ bytes
    size_t capacity_ = 0;
    // The bytes of this turn lie in [begin_, end_) of `data_`, which is own_ or the scratch.
    uint8_t* data_ = nullptr;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool inScratch_ = false;
    // own_ is the kept block, sized for the frame arriving in it rather than for what has
    // arrived; the end of a turn leaves it that size. One in the process at most.
    bool keptBlock_ = false;
    // Appends a segment to full storage, growing it; false when there is no memory for that.
    bool pushSegment(const Segment& segment);
    // Drops the first `n` segments.
    void dropSegments(size_t n);

    // Who sent [begin_, end_), in order; a receive never mixes senders, so there is one
    // segment per commit, and rarely more than two are unread. Those few live inline, so that
    // a reader made for one call allocates nothing for them; more go to malloc'd storage.
    static constexpr size_t kInlineSegments = 4;
    Segment inlineSegments_[kInlineSegments];
    Segment* segments_ = inlineSegments_;
    size_t segmentCount_ = 0;
    size_t segmentCapacity_ = kInlineSegments;
    ReadError error_ = ReadError::kNone;
};

}  // namespace binder_host::ipc
