// The runtime's object layouts and the helpers its source files share. Never installed; the
// ipc layer reaches the core only through remote.h.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote.h"

struct AStatus {
    binder_exception_t exception = EX_NONE;
    int32_t serviceSpecific = 0;            // meaningful for EX_SERVICE_SPECIFIC only
    binder_status_t transactionStatus = 0;  // meaningful for EX_TRANSACTION_FAILED only
    char* message = nullptr;                // malloc'd; null means no message
};

// Classes are never freed (binders and other libraries keep bare pointers to them); every one
// is linked into a process-wide list so that it stays reachable for leak checkers.
struct AIBinder_Class {
    char* descriptor = nullptr;  // malloc'd copy, never freed
    size_t descriptorLength = 0;
    // Checked once at definition, so that every call's interface header copies it unchecked.
    bool descriptorIsUtf8 = false;
    // The interface header of this class's requests, laid out once at definition, so that a
    // call writes it and a served call checks it as one block of bytes. malloc'd, never freed.
    uint8_t* header = nullptr;
    size_t headerLength = 0;
    AIBinder_Class_onCreate onCreate = nullptr;
    AIBinder_Class_onDestroy onDestroy = nullptr;
    AIBinder_Class_onTransact onTransact = nullptr;
    std::atomic<AIBinder_onDump> onDump{nullptr};
    std::atomic<AIBinder_handleShellCommand> handleShellCommand{nullptr};
    std::mutex namesMutex;  // guards the name table, which may be replaced while read
    const char** names = nullptr;
    size_t namesLength = 0;
    AIBinder_Class* nextDefined = nullptr;
};

// A binder reference a parcel holds. `live` goes false when later bytes overwrite the
// object's place: the reference stays held (until reset or delete) but can no longer be read.
struct ParcelObject {
    size_t offset;
    AIBinder* binder;
    bool live;
};

struct AParcel {
    uint8_t* data = nullptr;  // `capacity` bytes of which `size` are data
    // How far into its malloc'd block `data` begins: 0, or past a frame's head when the ipc
    // layer handed a received frame's storage over to the parcel instead of copying it.
    size_t offset = 0;
    // `data` is bytes the parcel does not own (a served request read where it arrived,
    // transactInPlace): a write that needs more room moves them to a block of its own first,
    // and nothing frees them.
    bool borrowed = false;
    size_t size = 0;
    size_t capacity = 0;
    // Reads take a const parcel but move its position, as the C API prescribes.
    mutable size_t position = 0;
    std::vector<ParcelObject> objects;
    size_t objectsEnd = 0;  // no object's bytes reach past this; writes beyond skip the scan
};

struct DeathLink {
    AIBinder_DeathRecipient* recipient;  // the link holds one reference to it
    void* cookie;
};

struct AIBinder {
    // Counts: `strong` references keep the object (user data, remote handle) alive; `weak`
    // keeps the memory, and all strong references together hold one weak reference.
    std::atomic<int32_t> strong{1};
    std::atomic<int32_t> weak{1};

    std::atomic<const AIBinder_Class*> clazz{nullptr};
    void* userData = nullptr;  // local binders only
    bool remote = false;
    std::atomic<bool> vintf{false};

    // Remote binders only. The handle lives until the last strong reference goes.
    std::unique_ptr<binder_host::RemoteHandle> handle;
    std::mutex descriptorMutex;  // held across the one descriptor query
    bool descriptorKnown = false;
    std::string remoteDescriptor;

    std::mutex deathMutex;  // guards `links`; never held while a recipient runs
    std::atomic<bool> dead{false};
    std::vector<DeathLink> links;
};

struct AIBinder_Weak {
    AIBinder* binder;  // holds one weak count
};

struct AIBinder_DeathRecipient {
    AIBinder_DeathRecipient_onBinderDied onBinderDied = nullptr;
    // One reference for the owner (until AIBinder_DeathRecipient_delete) and one per link.
    std::atomic<int32_t> refs{1};
    std::mutex mutex;                // guards the fields below
    std::condition_variable idle;    // signalled when `running` drops
    bool deleted = false;            // no callback starts once set
    int32_t running = 0;             // callbacks in progress, on any thread
    std::vector<AIBinder*> binders;  // one entry per link made, each holding a weak count
};

namespace binder_host {

// The largest parcel the API can address: positions and sizes travel as int32. What crosses
// processes is bounded far lower (ipc/limits.h).
constexpr size_t kMaxAddressableParcelSize = INT32_MAX;

void incWeak(AIBinder* binder);
void decWeak(AIBinder* binder);
void releaseRecipient(AIBinder_DeathRecipient* recipient);
// How many callbacks of `recipient` are running on the calling thread.
int32_t runningOnThisThread(const AIBinder_DeathRecipient* recipient);

bool isValidUtf8(const char* text, size_t length);

// How far `text` is UTF-8 from its start: the offset of the first sequence that is invalid
// (*bad set) or runs past `length` (*bad clear), or `length` when all of it is valid. Lets a
// long text be checked piece by piece, each piece resuming where the last one stopped.
size_t checkUtf8(const char* text, size_t length, bool* bad);

// Skips the ASCII run that starts at offset `i` of the `length` bytes at `s` in whole blocks
// (64 bytes or more), reading nothing past `length`, and returns where it stopped: no block
// with a byte of 0x80 or more was passed, and what is left is shorter than 64 bytes or
// begins a block that holds such a byte.
using AsciiRunRoutine = size_t (*)(const unsigned char* s, size_t i, size_t length);
// The routines checkUtf8 may take long ASCII runs with that this CPU runs; it takes the first.
std::vector<AsciiRunRoutine> asciiRunRoutines();
// checkUtf8 with `routine` for its runs of 256 bytes or more.
size_t checkUtf8Using(AsciiRunRoutine routine, const char* text, size_t length, bool* bad);

// The interface header that starts every call request: a marker word, then the descriptor as
// a parcel string. Laid out into clazz->header (whatever the descriptor holds) when the class
// is defined; false on no memory, with the class untouched.
bool makeInterfaceHeader(AIBinder_Class* clazz);
binder_status_t writeInterfaceHeader(AParcel* parcel, const AIBinder_Class* clazz);
// STATUS_OK when the header at the position names `clazz` (position moves past it), else
// STATUS_BAD_TYPE.
binder_status_t checkInterfaceHeader(const AParcel* parcel, const AIBinder_Class* clazz);

// Lets go of what a parcel that is not deleted (one on the stack) holds: its binders and, unless
// borrowed, its storage.
void releaseParcel(AParcel* parcel);

}  // namespace binder_host
