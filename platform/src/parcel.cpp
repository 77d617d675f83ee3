// Parcels: the byte layout of requests and replies, and the binder references they hold.
//
// Layout: little-endian. Every value takes a multiple of 4 bytes, so values written from
// position 0 stay 4-byte aligned. int32: 4 bytes; int64: 8 bytes; string: int32 byte count
// (-1 for null), the UTF-8 bytes, a zero terminator, zero padding to a multiple of 4; strong
// binder: int32 kind, int32 slot in the parcel's object table.
#include <android/binder_parcel.h>
#include <pthread.h>

#if defined(__SANITIZE_ADDRESS__)
#define QUELT_PARCEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUELT_PARCEL_ASAN 1
#endif
#endif
#ifndef QUELT_PARCEL_ASAN
#define QUELT_PARCEL_ASAN 0
#endif

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "binder_internal.h"
#include "parcel_storage.h"
#include "thread_exit.h"

using binder_host::keepFrameBlock;
using binder_host::kMaxAddressableParcelSize;

namespace {

// Kinds of a binder object in a parcel. A non-null binder is readable only where this very
// parcel recorded one, so bytes from AParcel_unmarshal can never turn into a reference.
constexpr int32_t kNullBinderKind = 0;
constexpr int32_t kBinderKind = 0x42444e52;
constexpr size_t kBinderObjectSize = binder_host::kParcelBinderSize;

// First word of an interface header; lets a request without one be told apart cheaply.
constexpr int32_t kInterfaceHeaderMarker = 0x48464e49;

// Smallest buffer a parcel allocates, so that small parcels grow once.
constexpr size_t kMinCapacity = 64;

size_t padded4(size_t n) {
    return (n + 3) & ~static_cast<size_t>(3);
}

// Little-endian at any alignment; on a little-endian host one unaligned move.
void putInt32(uint8_t* where, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(where, &v, sizeof v);
#else
    where[0] = static_cast<uint8_t>(v);
    where[1] = static_cast<uint8_t>(v >> 8);
    where[2] = static_cast<uint8_t>(v >> 16);
    where[3] = static_cast<uint8_t>(v >> 24);
#endif
}

int32_t getInt32(const uint8_t* where) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v;
    memcpy(&v, where, sizeof v);
#else
    const uint32_t v = static_cast<uint32_t>(where[0]) | (static_cast<uint32_t>(where[1]) << 8) |
                       (static_cast<uint32_t>(where[2]) << 16) |
                       (static_cast<uint32_t>(where[3]) << 24);
#endif
    return static_cast<int32_t>(v);
}

// Parcels a thread deleted, kept with their buffers for the next parcels it makes. A call
// makes and drops the same two parcels (request and reply) over and over; taking them back
// saves their allocations and, for large parcels, the page faults on memory that the
// allocator hands back to the kernel in between. Bounded: kSpareParcels a thread, each
// holding at most kMaxSpareCapacity bytes. AddressSanitizer builds keep none, so that a use
// of a parcel after AParcel_delete is still reported.
constexpr size_t kSpareParcels = QUELT_PARCEL_ASAN ? 0 : 2;
// The largest parcel that crosses processes; bigger ones are rare enough to allocate.
constexpr size_t kMaxSpareCapacity = size_t{1} << 20;

struct SpareParcels {
    // The first `count` are kept, the largest buffer first, so that a call's first parcel
    // (its request, or a reply that may be large) gets the one most likely to hold it.
    AParcel* parcels[kSpareParcels > 0 ? kSpareParcels : 1];
    uint32_t count;
    bool registered;  // the thread-exit cleanup knows this thread
    bool gone;        // freed at thread exit: later parcels are freed at once
};

// Plain data in the initial-exec model: a call reaches it several times, and this way each
// is one load instead of a TLS lookup (the runtime is loaded with the program).
__attribute__((tls_model("initial-exec"))) thread_local SpareParcels spares{};

// Lets go of the parcel's storage: a handed-over block is kept for the frame readers.
// AddressSanitizer builds keep none, as they keep no parcels.
void releaseData(AParcel* parcel) {
    if (parcel->borrowed) return;
    uint8_t* const block = parcel->data - parcel->offset;
    if (parcel->offset != 0 && !QUELT_PARCEL_ASAN) {
        keepFrameBlock(block, parcel->capacity + parcel->offset);
    } else {
        free(block);
    }
}

void destroy(AParcel* parcel) {
    releaseData(parcel);
    delete parcel;
}

void freeSpares(void* /*unused*/) {
    for (uint32_t i = 0; i < spares.count; ++i) {
        destroy(spares.parcels[i]);
        spares.parcels[i] = nullptr;
    }
    spares.count = 0;
    spares.gone = true;
}

binder_host::ThreadExitCleanup sparesCleanup(freeSpares);

// Arms the thread-exit cleanup for this thread's spares: once a thread, out of line.
__attribute__((noinline)) bool armSpares(SpareParcels& mine) {
    mine.registered = sparesCleanup.arm(&mine);
    return mine.registered;
}

// Makes sure this thread's spares are freed when it exits. False when that cannot be
// arranged, or the thread is exiting; the thread then keeps none.
bool sparesCleanedUp(SpareParcels& mine) {
    if (mine.gone) return false;
    return mine.registered || armSpares(mine);
}

// The kept parcel with the largest buffer, or null.
AParcel* takeSpare() {
    SpareParcels& mine = spares;
    if (kSpareParcels == 0 || mine.count == 0) return nullptr;
    AParcel* const taken = mine.parcels[0];
    const uint32_t left = --mine.count;
    for (uint32_t i = 0; i < left; ++i) mine.parcels[i] = mine.parcels[i + 1];
    mine.parcels[left] = nullptr;
    return taken;
}

// Puts `parcel` among the `n` spares (fewer than kSpareParcels), in its place by capacity.
void insertSpare(SpareParcels& mine, uint32_t n, AParcel* parcel) {
    uint32_t at = n;
    for (; at > 0 && mine.parcels[at - 1]->capacity < parcel->capacity; --at) {
        mine.parcels[at] = mine.parcels[at - 1];
    }
    parcel->size = 0;
    parcel->position = 0;
    mine.parcels[at] = parcel;
    mine.count = n + 1;
}

// keepOrDestroy once every spare is taken: the parcel takes the place of the smallest when
// it is larger. Out of line, as what frees is.
__attribute__((noinline)) void keepInstead(SpareParcels& mine, AParcel* parcel) {
    // Never reached where no spares are kept (kSpareParcels 0), which still compiles it.
    constexpr uint32_t kLast = kSpareParcels > 0 ? kSpareParcels - 1 : 0;
    AParcel* const smallest = mine.parcels[kLast];
    if (smallest->capacity >= parcel->capacity) {
        destroy(parcel);
        return;
    }
    destroy(smallest);
    insertSpare(mine, kLast, parcel);
}

// keepOrDestroy for every case; out of line, so that the common one stays a leaf.
__attribute__((noinline)) void keepOrDestroySlowly(AParcel* parcel) {
    SpareParcels& mine = spares;
    // A handed-over block is kept for the frame readers instead (keepFrameBlock): they want
    // one of its size for their next large frame, where a spare parcel would keep it from
    // them and leave them to fault in fresh memory.
    if (kSpareParcels == 0 || parcel->offset != 0 || parcel->capacity > kMaxSpareCapacity ||
        !sparesCleanedUp(mine)) {
        destroy(parcel);
        return;
    }
    if (mine.count == kSpareParcels) {
        keepInstead(mine, parcel);
        return;
    }
    insertSpare(mine, mine.count, parcel);
}

// Keeps an emptied parcel in place of a missing or smaller spare; frees what is not kept.
void keepOrDestroy(AParcel* parcel) {
    SpareParcels& mine = spares;
    // A thread with room for a spare, for a parcel of its own storage: a call's parcels go
    // this way.
    if (kSpareParcels > 0 && mine.count < kSpareParcels && mine.registered && !mine.gone &&
        parcel->offset == 0 && parcel->capacity <= kMaxSpareCapacity) {
        insertSpare(mine, mine.count, parcel);
        return;
    }
    keepOrDestroySlowly(parcel);
}

// reserve() for every case; out of line, so that reserve's common case stays a leaf of the
// write that calls it.
__attribute__((noinline)) uint8_t* reserveSlowly(AParcel* parcel, size_t length,
                                                 binder_status_t* status,
                                                 binder_status_t tooLarge) {
    const size_t start = parcel->position;
    if (length > kMaxAddressableParcelSize || start > kMaxAddressableParcelSize - length) {
        *status = tooLarge;
        return nullptr;
    }
    const size_t end = start + length;
    if (end > parcel->capacity) {
        size_t capacity = parcel->capacity < kMinCapacity ? kMinCapacity : parcel->capacity;
        while (capacity < end) {
            capacity =
                capacity > kMaxAddressableParcelSize / 2 ? kMaxAddressableParcelSize : capacity * 2;
        }
        void* grown = nullptr;
        if (parcel->offset == 0 && !parcel->borrowed) {
            grown = realloc(parcel->data, capacity);
        } else if ((grown = malloc(capacity)) != nullptr) {
            // A handed-over block (its head is no use) or borrowed bytes: the data moves to a
            // block of its own.
            if (parcel->size > 0) memcpy(grown, parcel->data, parcel->size);
            releaseData(parcel);
            parcel->offset = 0;
            parcel->borrowed = false;
        }
        if (grown == nullptr) {
            *status = STATUS_NO_MEMORY;
            return nullptr;
        }
        parcel->data = static_cast<uint8_t*>(grown);
        parcel->capacity = capacity;
    }
    if (start > parcel->size) memset(parcel->data + parcel->size, 0, start - parcel->size);
    if (end > parcel->size) parcel->size = end;
    if (start < parcel->objectsEnd) {
        for (ParcelObject& object : parcel->objects) {
            if (object.live && object.offset < end && start < object.offset + kBinderObjectSize) {
                object.live = false;
            }
        }
    }
    return parcel->data + start;
}

// Makes room for `length` bytes at the position and returns where they go, or sets *status.
// The data grows (a gap before the position is zero-filled); binder objects whose bytes the
// write overlaps stop being readable.
uint8_t* reserve(AParcel* parcel, size_t length, binder_status_t* status,
                 binder_status_t tooLarge = STATUS_NO_MEMORY) {
    const size_t start = parcel->position;
    // Most writes append to a parcel with room to spare and no binder in the way (a capacity
    // never passes kMaxAddressableParcelSize, so neither does such a write).
    if (start == parcel->size && start >= parcel->objectsEnd &&
        length <= parcel->capacity - start) {
        parcel->size = start + length;
        return parcel->data + start;
    }
    return reserveSlowly(parcel, length, status, tooLarge);
}

// AParcel_writeInt32 for every case; out of line, as reserveSlowly is.
__attribute__((noinline)) binder_status_t writeInt32Slowly(AParcel* parcel, int32_t value) {
    binder_status_t status = STATUS_OK;
    uint8_t* where = reserve(parcel, 4, &status);
    if (where == nullptr) return status;
    putInt32(where, value);
    parcel->position += 4;
    return STATUS_OK;
}

// AParcel_writeInt32 of a parcel that is not null: reserve()'s common case with nothing on the
// stack, as a call writes several of these.
inline binder_status_t appendInt32(AParcel* parcel, int32_t value) {
    const size_t start = parcel->position;
    if (start == parcel->size && start >= parcel->objectsEnd && parcel->capacity - start >= 4) {
        putInt32(parcel->data + start, value);
        parcel->size = parcel->position = start + 4;
        return STATUS_OK;
    }
    return writeInt32Slowly(parcel, value);
}

// The `length` bytes at the position, or null when the data ends before them.
const uint8_t* peek(const AParcel* parcel, size_t length) {
    if (parcel->position > parcel->size || parcel->size - parcel->position < length) {
        return nullptr;
    }
    return parcel->data + parcel->position;
}

void releaseObjects(AParcel* parcel);

}  // namespace

void binder_host::releaseParcel(AParcel* parcel) {
    releaseObjects(parcel);
    releaseData(parcel);
}

namespace {

void releaseObjects(AParcel* parcel) {
    if (parcel->objects.empty()) return;  // most parcels: objectsEnd is 0 too
    for (ParcelObject& object : parcel->objects) AIBinder_decStrong(object.binder);
    parcel->objects.clear();
    parcel->objectsEnd = 0;
}

// Copies `text` replacing every byte that does not belong to a valid UTF-8 sequence with '?',
// so that any message a service puts in a status can travel.
std::string sanitizedUtf8(const char* text) {
    std::string out;
    const size_t length = strlen(text);
    size_t i = 0;
    while (i < length) {
        size_t n = 1;
        while (n <= 4 && i + n <= length && !binder_host::isValidUtf8(text + i, n)) ++n;
        if (n <= 4 && i + n <= length) {
            out.append(text + i, n);
            i += n;
        } else {
            out.push_back('?');
            ++i;
        }
    }
    return out;
}

// From this length an appended string is checked as it is copied (AParcel_writeString), in
// pieces that stay in the closest cache between the check and the copy.
constexpr size_t kCheckWhileCopyingBytes = 16384;
constexpr size_t kCheckPieceBytes = 8192;

// Copies `count` bytes of `text` to `to` if they are UTF-8; false at the first bad or cut-off
// sequence, with some of `to` written.
bool copyCheckedUtf8(uint8_t* to, const char* text, size_t count) {
    size_t done = 0;
    while (done < count) {
        const size_t piece = std::min(kCheckPieceBytes, count - done);
        bool bad = false;
        const size_t valid = binder_host::checkUtf8(text + done, piece, &bad);
        // Short of the piece: a bad sequence, the text's end cutting one off, or one that
        // runs into the next piece, where the next round starts.
        if (valid < piece && (bad || done + piece == count)) return false;
        memcpy(to + done, text + done, valid);
        done += valid;
    }
    return true;
}

bool mallocStringAllocator(void* stringData, int32_t length, char** buffer) {
    char** out = static_cast<char**>(stringData);
    if (length < 0) {
        *out = nullptr;
        return true;
    }
    *out = static_cast<char*>(malloc(static_cast<size_t>(length)));
    *buffer = *out;
    return *out != nullptr;
}

// AParcel_readStatusHeader past a header's first word, `exception`, which is not EX_NONE:
// out of line, so that an ok header is read without this one's frame.
__attribute__((noinline)) binder_status_t readErrorStatus(const AParcel* parcel, int32_t exception,
                                                          AStatus** status) {
    const size_t start = parcel->position;
    // A transaction failure is the transaction's own status and never sits in a header.
    if (exception == EX_TRANSACTION_FAILED) return STATUS_BAD_VALUE;
    parcel->position += 4;
    char* message = nullptr;
    binder_status_t result = AParcel_readString(parcel, &message, mallocStringAllocator);
    int32_t serviceSpecific = 0;
    if (result == STATUS_OK && exception == EX_SERVICE_SPECIFIC) {
        result = AParcel_readInt32(parcel, &serviceSpecific);
    }
    AStatus* read = nullptr;
    if (result == STATUS_OK) {
        read = exception == EX_SERVICE_SPECIFIC
                   ? AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, message)
                   : AStatus_fromExceptionCodeWithMessage(exception, message);
        if (read == nullptr) result = STATUS_NO_MEMORY;
    }
    free(message);
    if (result != STATUS_OK) {
        parcel->position = start;
        return result;
    }
    *status = read;
    return STATUS_OK;
}

// AParcel_writeStatusHeader for a status that is not ok: out of line, as above.
__attribute__((noinline)) binder_status_t writeErrorStatus(AParcel* parcel, const AStatus* status) {
    if (status->exception == EX_TRANSACTION_FAILED) {
        return status->transactionStatus != STATUS_OK ? status->transactionStatus
                                                      : STATUS_UNKNOWN_ERROR;
    }
    const size_t start = parcel->position;
    binder_status_t result = AParcel_writeInt32(parcel, status->exception);
    if (result == STATUS_OK) {
        if (status->message == nullptr) {
            result = AParcel_writeString(parcel, nullptr, -1);
        } else {
            const std::string message = sanitizedUtf8(status->message);
            result = message.size() > kMaxAddressableParcelSize
                         ? STATUS_NO_MEMORY
                         : AParcel_writeString(parcel, message.data(),
                                               static_cast<int32_t>(message.size()));
        }
        if (result == STATUS_OK && status->exception == EX_SERVICE_SPECIFIC) {
            result = AParcel_writeInt32(parcel, status->serviceSpecific);
        }
    }
    if (result != STATUS_OK) parcel->position = start;
    return result;
}

}  // namespace

namespace binder_host {

namespace {

// Sixteen bytes as one value: the compilers give this the target's vector registers (SSE2 on
// every x86-64), and plain loads, so the portable ASCII test below needs no intrinsics.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

bool anyHighBit(Bytes16 v) {
    uint64_t halves[2];
    memcpy(halves, &v, sizeof halves);
    return ((halves[0] | halves[1]) & 0x8080808080808080ULL) != 0;
}

Bytes16 load16(const unsigned char* s) {
    Bytes16 v;
    memcpy(&v, s, sizeof v);
    return v;
}

// Runs of ASCII in long strings are where the check spends its time: where the CPU has wider
// vector registers than x86-64 promises, those runs are taken 256 bytes at a time (with
// AVX-512, a 1 MiB string in cache was checked in 35 % less time than with 16-byte vectors).
// Shorter runs, all a small call has, stay on the portable routine, without the indirect call.
constexpr size_t kWideRunBytes = 256;

size_t asciiRunPortable(const unsigned char* s, size_t i, size_t length) {
    while (length - i >= 64) {
        const Bytes16 any =
            load16(s + i) | load16(s + i + 16) | load16(s + i + 32) | load16(s + i + 48);
        if (anyHighBit(any)) break;
        i += 64;
    }
    return i;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t asciiRunAvx2(const unsigned char* s, size_t i,
                                                    size_t length) {
    while (length - i >= kWideRunBytes) {
        const auto* at = reinterpret_cast<const __m256i*>(s + i);
        const __m256i any = _mm256_or_si256(
            _mm256_or_si256(
                _mm256_or_si256(_mm256_loadu_si256(at), _mm256_loadu_si256(at + 1)),
                _mm256_or_si256(_mm256_loadu_si256(at + 2), _mm256_loadu_si256(at + 3))),
            _mm256_or_si256(
                _mm256_or_si256(_mm256_loadu_si256(at + 4), _mm256_loadu_si256(at + 5)),
                _mm256_or_si256(_mm256_loadu_si256(at + 6), _mm256_loadu_si256(at + 7))));
        if (_mm256_movemask_epi8(any) != 0) break;
        i += kWideRunBytes;
    }
    return asciiRunPortable(s, i, length);
}

__attribute__((target("avx512f,avx512bw"))) size_t asciiRunAvx512(const unsigned char* s, size_t i,
                                                                  size_t length) {
    while (length - i >= kWideRunBytes) {
        const unsigned char* at = s + i;
        const __m512i any = _mm512_or_si512(
            _mm512_or_si512(_mm512_loadu_si512(at), _mm512_loadu_si512(at + 64)),
            _mm512_or_si512(_mm512_loadu_si512(at + 128), _mm512_loadu_si512(at + 192)));
        if (_mm512_movepi8_mask(any) != 0) break;
        i += kWideRunBytes;
    }
    return asciiRunPortable(s, i, length);
}

bool hasAvx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

bool hasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

bool always() {
    return true;
}

struct Routine {
    AsciiRunRoutine run;
    bool (*usable)();
};

// Widest first; the last runs everywhere.
constexpr Routine kRoutines[] = {
#if defined(__x86_64__)
    {asciiRunAvx512, hasAvx512},
    {asciiRunAvx2, hasAvx2},
#endif
    {asciiRunPortable, always},
};

}  // namespace

std::vector<AsciiRunRoutine> asciiRunRoutines() {
    std::vector<AsciiRunRoutine> usable;
    for (const Routine& routine : kRoutines) {
        if (routine.usable()) usable.push_back(routine.run);
    }
    return usable;
}

size_t checkUtf8(const char* text, size_t length, bool* bad) {
    static const AsciiRunRoutine widest = [] {
        for (const Routine& routine : kRoutines) {
            if (routine.usable()) return routine.run;
        }
        return kRoutines[std::size(kRoutines) - 1].run;
    }();
    return checkUtf8Using(widest, text, length, bad);
}

size_t checkUtf8Using(AsciiRunRoutine routine, const char* text, size_t length, bool* bad) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    *bad = false;
    size_t i = 0;
    while (i < length) {
        // Strings are mostly ASCII: take those runs many bytes, then 16 bytes at a time,
        // which makes checking a long string cost a fraction of copying it.
        i = length - i >= kWideRunBytes ? routine(s, i, length) : asciiRunPortable(s, i, length);
        while (length - i >= 16 && !anyHighBit(load16(s + i))) i += 16;
        // Fewer than 16 left: ASCII goes a byte at a time, without the checks above.
        if (length - i < 16) {
            while (i < length && s[i] < 0x80) ++i;
        }
        if (i == length) break;
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        uint32_t codePoint;
        if ((c & 0xe0) == 0xc0) {
            n = 2;
            codePoint = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 3;
            codePoint = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 4;
            codePoint = c & 0x07;
        } else {
            *bad = true;
            return i;
        }
        // The bytes there are must continue the sequence; whether it is complete is the
        // caller's to judge.
        const size_t have = std::min(n, length - i);
        for (size_t k = 1; k < have; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) {
                *bad = true;
                return i;
            }
            codePoint = (codePoint << 6) | (s[i + k] & 0x3f);
        }
        if (have < n) return i;
        static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < kSmallest[n] || codePoint > 0x10ffff ||
            (codePoint >= 0xd800 && codePoint <= 0xdfff)) {
            *bad = true;  // overlong, out of range, or a surrogate
            return i;
        }
        i += n;
    }
    return i;
}

bool isValidUtf8(const char* text, size_t length) {
    bool bad = false;
    return checkUtf8(text, length, &bad) == length;
}

bool makeInterfaceHeader(AIBinder_Class* clazz) {
    // The marker, then the descriptor laid out as AParcel_writeString would: count, bytes,
    // terminator, zero padding to a word.
    const size_t count = clazz->descriptorLength;
    const size_t length = 8 + padded4(count + 1);
    uint8_t* header = static_cast<uint8_t*>(calloc(1, length));
    if (header == nullptr) return false;
    putInt32(header, kInterfaceHeaderMarker);
    putInt32(header + 4, static_cast<int32_t>(count));
    memcpy(header + 8, clazz->descriptor, count);
    clazz->header = header;
    clazz->headerLength = length;
    return true;
}

binder_status_t writeInterfaceHeader(AParcel* parcel, const AIBinder_Class* clazz) {
    // A descriptor that is not UTF-8 is refused as AParcel_writeString would refuse it.
    if (!clazz->descriptorIsUtf8) return STATUS_BAD_VALUE;
    binder_status_t status = STATUS_OK;
    uint8_t* where = reserve(parcel, clazz->headerLength, &status);
    if (where == nullptr) return status;
    binder_host::copyBytes(where, clazz->header, clazz->headerLength);
    parcel->position += clazz->headerLength;
    return STATUS_OK;
}

binder_status_t checkInterfaceHeader(const AParcel* parcel, const AIBinder_Class* clazz) {
    const uint8_t* header = peek(parcel, clazz->headerLength);
    // Up to the descriptor's terminator: the padding after it is not read, as a string's is
    // not.
    if (header == nullptr || memcmp(header, clazz->header, 8 + clazz->descriptorLength + 1) != 0) {
        return STATUS_BAD_TYPE;
    }
    parcel->position += clazz->headerLength;
    return STATUS_OK;
}

}  // namespace binder_host

extern "C" {

AParcel* AParcel_create(void) {
    if (AParcel* spare = takeSpare()) return spare;
    return new (std::nothrow) AParcel;
}

void AParcel_delete(AParcel* parcel) {
    if (parcel == nullptr) return;
    // Releasing a binder may run its class's destructor, which may make and delete parcels
    // of its own: no spare is touched before this returns.
    releaseObjects(parcel);
    keepOrDestroy(parcel);
}

binder_status_t AParcel_reset(AParcel* parcel) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    releaseObjects(parcel);
    parcel->size = 0;
    parcel->position = 0;
    return STATUS_OK;
}

binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (position < 0) return STATUS_BAD_VALUE;
    parcel->position = static_cast<size_t>(position);
    return STATUS_OK;
}

int32_t AParcel_getDataPosition(const AParcel* parcel) {
    if (parcel == nullptr) return 0;
    return static_cast<int32_t>(parcel->position);
}

int32_t AParcel_getDataSize(const AParcel* parcel) {
    if (parcel == nullptr) return 0;
    return static_cast<int32_t>(parcel->size);
}

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    return appendInt32(parcel, value);
}

binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    binder_status_t status = STATUS_OK;
    uint8_t* where = reserve(parcel, 8, &status);
    if (where == nullptr) return status;
    const uint64_t v = static_cast<uint64_t>(value);
    putInt32(where, static_cast<int32_t>(static_cast<uint32_t>(v)));
    putInt32(where + 4, static_cast<int32_t>(static_cast<uint32_t>(v >> 32)));
    parcel->position += 8;
    return STATUS_OK;
}

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) {
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    const uint8_t* where = peek(parcel, 4);
    if (where == nullptr) return STATUS_NOT_ENOUGH_DATA;
    *value = getInt32(where);
    parcel->position += 4;
    return STATUS_OK;
}

binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value) {
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    const uint8_t* where = peek(parcel, 8);
    if (where == nullptr) return STATUS_NOT_ENOUGH_DATA;
    const uint64_t low = static_cast<uint32_t>(getInt32(where));
    const uint64_t high = static_cast<uint32_t>(getInt32(where + 4));
    *value = static_cast<int64_t>(low | (high << 32));
    parcel->position += 8;
    return STATUS_OK;
}

binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (length < -1) return STATUS_BAD_VALUE;
    if (length == -1) return AParcel_writeInt32(parcel, -1);
    if (string == nullptr) return STATUS_UNEXPECTED_NULL;
    const size_t count = static_cast<size_t>(length);
    const size_t body = padded4(count + 1);
    binder_status_t status = STATUS_OK;
    uint8_t* where = nullptr;
    if (count >= kCheckWhileCopyingBytes && parcel->position == parcel->size) {
        // Appended, a long text is checked piece by piece just before each piece is copied,
        // so that it is read from memory once, not twice. A bad sequence puts the size back:
        // what was copied lies past the end, where nothing reads it and the next write
        // overwrites it. Inside the data that would overwrite bytes, so it is checked first.
        const size_t oldSize = parcel->size;
        where = reserve(parcel, 4 + body, &status);
        if (where == nullptr) return status;
        if (!copyCheckedUtf8(where + 4, string, count)) {
            parcel->size = oldSize;
            return STATUS_BAD_VALUE;
        }
    } else {
        if (!binder_host::isValidUtf8(string, count)) return STATUS_BAD_VALUE;
        where = reserve(parcel, 4 + body, &status);
        if (where == nullptr) return status;
        memcpy(where + 4, string, count);
    }
    putInt32(where, length);
    memset(where + 4 + count, 0, body - count);
    parcel->position += 4 + body;
    return STATUS_OK;
}

binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator) {
    if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    const uint8_t* where = peek(parcel, 4);
    if (where == nullptr) return STATUS_NOT_ENOUGH_DATA;
    const int32_t length = getInt32(where);
    if (length == -1) {
        char* ignored = nullptr;
        if (!allocator(stringData, -1, &ignored)) return STATUS_UNEXPECTED_NULL;
        parcel->position += 4;
        return STATUS_OK;
    }
    if (length < -1) return STATUS_BAD_VALUE;
    const size_t count = static_cast<size_t>(length);
    const size_t total = 4 + padded4(count + 1);
    where = peek(parcel, total);
    if (where == nullptr) return STATUS_NOT_ENOUGH_DATA;
    const char* text = reinterpret_cast<const char*>(where + 4);
    if (text[count] != '\0' || !binder_host::isValidUtf8(text, count)) return STATUS_BAD_VALUE;
    char* buffer = nullptr;
    // count < INT32_MAX here: the data holds count + 5 bytes and is at most INT32_MAX long.
    if (!allocator(stringData, length + 1, &buffer) || buffer == nullptr) return STATUS_NO_MEMORY;
    memcpy(buffer, text, count);
    buffer[count] = '\0';
    parcel->position += total;
    return STATUS_OK;
}

binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    binder_status_t status = STATUS_OK;
    const size_t offset = parcel->position;
    uint8_t* where = reserve(parcel, kBinderObjectSize, &status);
    if (where == nullptr) return status;
    if (binder == nullptr) {
        putInt32(where, kNullBinderKind);
        putInt32(where + 4, 0);
    } else {
        putInt32(where, kBinderKind);
        putInt32(where + 4, static_cast<int32_t>(parcel->objects.size()));
        AIBinder_incStrong(binder);
        parcel->objects.push_back(ParcelObject{offset, binder, true});
        parcel->objectsEnd = std::max(parcel->objectsEnd, offset + kBinderObjectSize);
    }
    parcel->position += kBinderObjectSize;
    return STATUS_OK;
}

binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder) {
    if (parcel == nullptr || binder == nullptr) return STATUS_UNEXPECTED_NULL;
    const uint8_t* where = peek(parcel, kBinderObjectSize);
    if (where == nullptr) return STATUS_NOT_ENOUGH_DATA;
    const int32_t kind = getInt32(where);
    if (kind == kNullBinderKind) {
        *binder = nullptr;
    } else if (kind == kBinderKind) {
        const int32_t slot = getInt32(where + 4);
        if (slot < 0 || static_cast<size_t>(slot) >= parcel->objects.size()) {
            return STATUS_BAD_VALUE;
        }
        const ParcelObject& object = parcel->objects[static_cast<size_t>(slot)];
        if (!object.live || object.offset != parcel->position) return STATUS_BAD_VALUE;
        AIBinder_incStrong(object.binder);
        *binder = object.binder;
    } else {
        return STATUS_BAD_VALUE;
    }
    parcel->position += kBinderObjectSize;
    return STATUS_OK;
}

// Status header: int32 exception; then, unless EX_NONE, the message as a string (null when
// there is none) and, for EX_SERVICE_SPECIFIC, the int32 service-specific code.
binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
    if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
    if (status->exception != EX_NONE) return writeErrorStatus(parcel, status);
    return appendInt32(parcel, EX_NONE);
}

binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
    if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
    const uint8_t* where = peek(parcel, 4);
    if (where == nullptr) return STATUS_NOT_ENOUGH_DATA;
    const int32_t exception = getInt32(where);
    if (exception != EX_NONE) return readErrorStatus(parcel, exception, status);
    parcel->position += 4;
    // Every ok status is one shared object (status.cpp): never null.
    *status = AStatus_newOk();
    return STATUS_OK;
}

binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer, size_t start, size_t len) {
    if (parcel == nullptr || (buffer == nullptr && len > 0)) return STATUS_UNEXPECTED_NULL;
    if (!parcel->objects.empty()) return STATUS_INVALID_OPERATION;
    if (start > parcel->size || parcel->size - start < len) return STATUS_BAD_VALUE;
    if (len > 0) memcpy(buffer, parcel->data + start, len);
    return STATUS_OK;
}

binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer, size_t len) {
    if (parcel == nullptr || (buffer == nullptr && len > 0)) return STATUS_UNEXPECTED_NULL;
    if (len == 0) return STATUS_OK;
    binder_status_t status = STATUS_OK;
    uint8_t* where = reserve(parcel, len, &status, STATUS_BAD_VALUE);
    if (where == nullptr) return status;
    memcpy(where, buffer, len);
    parcel->position += len;
    return STATUS_OK;
}

}  // extern "C"

namespace binder_host {

std::vector<ParcelBinder> parcelBinders(const AParcel* parcel) {
    std::vector<ParcelBinder> binders;
    if (parcel == nullptr) return binders;
    for (const ParcelObject& object : parcel->objects) {
        if (object.live) binders.push_back(ParcelBinder{object.offset, object.binder});
    }
    std::sort(binders.begin(), binders.end(),
              [](const ParcelBinder& a, const ParcelBinder& b) { return a.offset < b.offset; });
    return binders;
}

bool parcelHasBinders(const AParcel* parcel) {
    if (parcel == nullptr) return false;
    for (const ParcelObject& object : parcel->objects) {
        if (object.live) return true;
    }
    return false;
}

namespace {

// The out-of-line halves of plainParcelBytes and parcelFromBytes, below.
__attribute__((noinline)) bool plainParcelBytesWithObjects(const AParcel* parcel,
                                                           const uint8_t** data, size_t* size) {
    if (parcelHasBinders(parcel)) return false;
    *data = parcel->size > 0 ? parcel->data : nullptr;
    *size = parcel->size;
    return true;
}

__attribute__((noinline)) binder_status_t parcelFromBytesSlowly(const uint8_t* bytes, size_t size,
                                                                AParcel** out) {
    AParcel* parcel = takeSpare();
    if (parcel == nullptr && (parcel = new (std::nothrow) AParcel) == nullptr) {
        return STATUS_NO_MEMORY;
    }
    if (size > 0) {
        binder_status_t status = STATUS_OK;
        uint8_t* where = reserve(parcel, size, &status, STATUS_BAD_VALUE);
        if (where == nullptr) {
            keepOrDestroy(parcel);
            return status;
        }
        copyBytes(where, bytes, size);
    }
    *out = parcel;
    return STATUS_OK;
}

}  // namespace

bool plainParcelBytes(const AParcel* parcel, const uint8_t** data, size_t* size) {
    // Binders recorded, readable or not: out of line, where the look at them is.
    if (!parcel->objects.empty()) return plainParcelBytesWithObjects(parcel, data, size);
    *data = parcel->size > 0 ? parcel->data : nullptr;
    *size = parcel->size;
    return true;
}

binder_status_t setParcelBinder(AParcel* parcel, size_t offset, AIBinder* binder) {
    if (binder == nullptr || offset > parcel->size || parcel->size - offset < kBinderObjectSize) {
        return STATUS_BAD_VALUE;
    }
    const size_t saved = parcel->position;
    parcel->position = offset;
    const binder_status_t status = AParcel_writeStrongBinder(parcel, binder);
    parcel->position = saved;
    return status;
}

binder_status_t parcelFromBytes(const uint8_t* bytes, size_t size, AParcel** out) {
    // A spare that holds the bytes, the largest first: an empty parcel of its own storage,
    // where writing them at position 0 is all that reserve would do.
    SpareParcels& mine = spares;
    if (kSpareParcels > 0 && mine.count > 0 && mine.parcels[0]->capacity >= size) {
        AParcel* parcel = takeSpare();
        copyBytes(parcel->data, bytes, size);
        parcel->size = size;
        *out = parcel;
        return STATUS_OK;
    }
    return parcelFromBytesSlowly(bytes, size, out);
}

AParcel* parcelOver(uint8_t* block, size_t capacity, size_t offset, size_t size) {
    assert(offset <= capacity && size <= capacity - offset && size <= kMaxAddressableParcelSize);
    AParcel* parcel = new (std::nothrow) AParcel;
    if (parcel == nullptr) {
        free(block);
        return nullptr;
    }
    parcel->data = block + offset;
    parcel->offset = offset;
    parcel->size = size;
    parcel->capacity = capacity - offset;
    return parcel;
}

const uint8_t* parcelData(const AParcel* parcel) {
    return parcel != nullptr && parcel->size > 0 ? parcel->data : nullptr;
}

}  // namespace binder_host
