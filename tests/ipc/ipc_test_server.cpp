// A service process for the ipc layer's tests. Publishes the probe interface and a touch
// service, then serves them; or acts as a client that a test kills: with --block-client
// while it blocks in a call, with --hold-counted while it holds a counted object. --nofile
// lowers the soft descriptor limit before anything is published, for tests that run the
// service out of descriptors.
//
//   ipc_test_server [--threads N] [--no-start] [--nofile N] [--probe NAME] [--touch NAME]
//                   [--fetch NAME]
//
// --fetch puts the long-lived object (kKeeper) of the probe published as NAME by another
// process in slot 0 before the service publishes anything.
//   ipc_test_server --block-client NAME
//   ipc_test_server --hold-counted NAME
#include <aidl/vendor/quelt/hardware/touch/BnQueltTouch.h>
#include <android/binder_manager.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_process.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <test_support/parcels.h>

#include "probe_protocol.h"

namespace touch = aidl::vendor::quelt::hardware::touch;

namespace {

// Generous: only a broken test leaves a call waiting this long.
constexpr auto kWaitLimit = std::chrono::seconds(30);

// Guards the five plain fields below gChanged; the two atomics after them are used without it.
// Pool threads run probe calls at the same time, so a new plain field needs this lock too.
std::mutex gMutex;
// Shared by kRendezvous and kBlock, whose waiters test different conditions. Signals therefore go
// out with notify_all: notify_one could wake a waiter whose condition still fails and leave the
// right one asleep.
std::condition_variable gChanged;
int gInRendezvous = 0;
int gBlocked = 0;
// Set by kRelease and not cleared again, so a kBlock call that arrives after a release returns at
// once with 1.
bool gReleased = false;
int32_t gNoteCount = 0;
int64_t gNoteSum = 0;
// Calls that reached onProbeTransact, whatever their code or outcome. The kServed call counts
// itself: after two other calls it answers 3.
std::atomic<int64_t> gServed{0};
// Raised and lowered by the create and destroy callbacks of countedClass(), and read through
// kLiveCounted.
std::atomic<int32_t> gLiveCounted{0};

// Binders given to the service by kHold and --fetch, by slot; a dropped slot stays empty.
std::mutex gSlotsMutex;
// The position in this vector is the slot number clients hold, so kDropHeld empties an entry in
// place. Erasing slot 0 would turn a client's slot 1 into slot 0.
std::vector<ndk::SpAIBinder> gSlots;

// Declared ahead because the definitions refer to each other: the classes are built on
// onProbeTransact, which in turn creates objects of those classes.
AIBinder_Class* probeClass();
AIBinder_Class* countedClass();
const AIBinder_Class* callbackClass();
binder_status_t onProbeTransact(AIBinder* self, transaction_code_t code, const AParcel* in,
                                AParcel* out);
binder_status_t onObjectTransact(AIBinder* self, transaction_code_t code, const AParcel* in,
                                 AParcel* out);

// Returns a copy, which takes its own strong reference under the lock. A kDropHeld on another
// thread can then empty the slot while the caller still uses the binder. An index out of range and
// a dropped slot both give an empty result, which callers turn into STATUS_BAD_VALUE.
ndk::SpAIBinder slot(int32_t index) {
    std::lock_guard<std::mutex> held(gSlotsMutex);
    if (index < 0 || static_cast<size_t>(index) >= gSlots.size()) return ndk::SpAIBinder();
    return gSlots[static_cast<size_t>(index)];
}

// Appends even when the binder is already held, and reports that through *sameAs. With slots {A,
// B}, adding A returns 2 and sets *sameAs to 0; adding A once more returns 3 with *sameAs 2, since
// the last match wins.
int32_t addSlot(ndk::SpAIBinder binder, int32_t* sameAs) {
    std::lock_guard<std::mutex> held(gSlotsMutex);
    *sameAs = -1;
    for (size_t i = 0; i < gSlots.size(); ++i) {
        // Compares AIBinder pointers, so a match means that the same object arrived as the same
        // AIBinder. Callers pass non-null binders, which keeps emptied slots from matching.
        if (gSlots[i].get() == binder.get()) *sameAs = static_cast<int32_t>(i);
    }
    gSlots.push_back(std::move(binder));
    return static_cast<int32_t>(gSlots.size() - 1);
}

// A remote binder of either interface the tests hand over, associated with its class.
bool associateAny(AIBinder* binder) {
    // The descriptor decides which attempt succeeds. A binder of neither interface fails both, and
    // kHold then answers STATUS_BAD_TYPE.
    return AIBinder_associateClass(binder, callbackClass()) ||
           AIBinder_associateClass(binder, probeClass());
}

using probe::call;

// kEcho(value, text) on `binder`; its status first, then on success what came back.
binder_status_t echoOn(AIBinder* binder, const AParcel* in, AParcel* out) {
    // Reads from wherever the caller left `in`: kCallHeld has consumed a slot index by now,
    // kCallBack a binder. Both arguments are read before the call, so a malformed request makes no
    // nested call.
    int32_t value = 0;
    std::string text;
    if (binder_status_t st = ndk::AParcel_readData(in, &value)) return st;
    if (binder_status_t st = ndk::AParcel_readData(in, &text)) return st;
    ndk::ScopedAParcel reply;
    const binder_status_t called = call(
        binder, probe::kEcho,
        [&](AParcel* p) {
            if (binder_status_t st = ndk::AParcel_writeData(p, value)) return st;
            return ndk::AParcel_writeData(p, text);
        },
        &reply);
    // The nested status travels as data and the outer call succeeds, so a test can tell a failed
    // nested call from a failure to reach this service. Echoing 5 and "ab" gives 0, 5, "ab"; a
    // failure gives the status alone.
    if (binder_status_t st = AParcel_writeInt32(out, called)) return st;
    if (called != STATUS_OK) return STATUS_OK;
    if (binder_status_t st = ndk::AParcel_readData(reply.get(), &value)) return st;
    if (binder_status_t st = ndk::AParcel_readData(reply.get(), &text)) return st;
    if (binder_status_t st = ndk::AParcel_writeData(out, value)) return st;
    return ndk::AParcel_writeData(out, text);
}

// Leaves the read position just after the binder, where kCallBack and kBounce go on reading their
// other arguments. The binder is associated here because call() needs the class for its header.
binder_status_t readCallback(const AParcel* in, ndk::SpAIBinder* cb) {
    if (binder_status_t st = AParcel_readStrongBinder(in, cb->getR())) return st;
    if (cb->get() == nullptr) return STATUS_UNEXPECTED_NULL;
    return AIBinder_associateClass(cb->get(), callbackClass()) ? STATUS_OK : STATUS_BAD_TYPE;
}

binder_status_t onProbeTransact(AIBinder* self, transaction_code_t code, const AParcel* in,
                                AParcel* out) {
    // Counted before the dispatch, so object codes, unknown codes and failing calls are included.
    // Counted, keeper and nested objects share this handler and add to the same total.
    gServed.fetch_add(1);
    // Splits the codes by value: those handled in onObjectTransact must be numbered from kHold
    // upwards. A lower one would end in the default case below.
    if (code >= probe::kHold) return onObjectTransact(self, code, in, out);
    switch (code) {
        case probe::kEcho:
            return quelt_test::echoValueAndText(in, out);
        case probe::kRendezvous: {
            int32_t n = 0;
            if (binder_status_t st = AParcel_readInt32(in, &n)) return st;
            std::unique_lock<std::mutex> held(gMutex);
            ++gInRendezvous;
            // The last arrival releases the others. With n = 3, two calls wait here until the
            // third raises the count to 3 and wakes them. Each waiting call occupies a serving
            // thread, so the service needs at least n of them.
            gChanged.notify_all();
            const bool met =
                gChanged.wait_for(held, kWaitLimit, [n] { return gInRendezvous >= n; });
            held.unlock();
            // Leaving only after everyone arrived: the count is of calls inside at once.
            return AParcel_writeInt32(out, met ? 1 : 0);
        }
        case probe::kBlock: {
            std::unique_lock<std::mutex> held(gMutex);
            // Counted under the same lock the wait gives up, so once kBlockedCount reports this
            // call it is already waiting or has timed out. The wait frees the mutex but not the
            // thread: kRelease needs another thread to serve it.
            ++gBlocked;
            const bool released = gChanged.wait_for(held, kWaitLimit, [] { return gReleased; });
            // Runs after a timeout too, with the lock held again, so the count does not keep calls
            // that gave up. The reply is 1 after a release and 0 after kWaitLimit.
            --gBlocked;
            return AParcel_writeInt32(out, released ? 1 : 0);
        }
        case probe::kRelease: {
            std::lock_guard<std::mutex> held(gMutex);
            gReleased = true;
            gChanged.notify_all();
            return STATUS_OK;
        }
        case probe::kBlockedCount: {
            std::lock_guard<std::mutex> held(gMutex);
            return AParcel_writeInt32(out, gBlocked);
        }
        case probe::kIdentity: {
            // Uid first, then pid. Both describe the caller only on the thread that serves the
            // call, so they cannot be moved to a helper thread.
            if (binder_status_t st =
                    AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingUid()))) {
                return st;
            }
            return AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingPid()));
        }
        case probe::kBigReply: {
            int32_t n = 0;
            if (binder_status_t st = AParcel_readInt32(in, &n)) return st;
            // Must precede the cast: -1 as size_t would ask for a string of the largest possible
            // size. Zero is valid and gives an empty string.
            if (n < 0) return STATUS_BAD_VALUE;
            return ndk::AParcel_writeData(out, std::string(static_cast<size_t>(n), 'r'));
        }
        case probe::kBinderReply: {
            // A new object for each call, unlike kKeeper. AIBinder_new gives this function one
            // strong reference, which is dropped only after the parcel has taken its own; the
            // other order would destroy the object before it is written.
            AIBinder* binder = AIBinder_new(probeClass(), nullptr);
            const binder_status_t st = AParcel_writeStrongBinder(out, binder);
            AIBinder_decStrong(binder);
            return st;
        }
        case probe::kNote: {
            int32_t v = 0;
            if (binder_status_t st = AParcel_readInt32(in, &v)) return st;
            // Count and sum change under one lock and kNotes reads them under it, so a reply never
            // pairs a new count with an old sum. The sum is 64 bits wide, so adding two large
            // int32 values does not overflow it.
            std::lock_guard<std::mutex> held(gMutex);
            ++gNoteCount;
            gNoteSum += v;
            return STATUS_OK;
        }
        case probe::kNotes: {
            std::lock_guard<std::mutex> held(gMutex);
            if (binder_status_t st = AParcel_writeInt32(out, gNoteCount)) return st;
            return AParcel_writeInt64(out, gNoteSum);
        }
        case probe::kFail: {
            int32_t status = 0;
            if (binder_status_t st = AParcel_readInt32(in, &status)) return st;
            // The requested number becomes the status of the transaction itself, not reply data.
            // Zero is STATUS_OK, so the caller then sees success with an empty reply.
            return status;
        }
        case probe::kServed:
            return AParcel_writeInt64(out, gServed.load());
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

// Writes `total` bytes to `fd`, waiting while it is full for as long as a test may take.
// False when a write fails or the descriptor stays full.
bool fill(int fd, size_t total) {
    // Built once and reused, so a large total costs no memory of that size. For 150000 bytes the
    // writes are 65536, 65536 and 18928 if the descriptor takes each in full; a partial write just
    // lowers `total` by what went out.
    static const std::string chunk(64 * 1024, 'd');
    while (total > 0) {
        const ssize_t n = write(fd, chunk.data(), std::min(total, chunk.size()));
        if (n > 0) {
            total -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Seen only on a non-blocking descriptor; on a blocking one write() itself waits, without
        // this limit. The limit covers each wait and not the whole transfer, so a slow reader that
        // keeps draining does not trip it.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            const int waitMillis = static_cast<int>(std::chrono::milliseconds(kWaitLimit).count());
            if (poll(&p, 1, waitMillis) > 0) continue;
        }
        return false;
    }
    return true;
}

// "--fill N" writes N bytes instead of the text, so that a test can hand over a descriptor
// that a dump cannot finish writing to.
binder_status_t onProbeDump(AIBinder*, int fd, const char** args, uint32_t numArgs) {
    // Needs exactly two arguments. Anything else, such as "--fill" alone, is echoed in the text
    // below like ordinary arguments.
    if (numArgs == 2 && strcmp(args[0], "--fill") == 0) {
        return fill(fd, strtoull(args[1], nullptr, 10)) ? STATUS_OK : STATUS_UNKNOWN_ERROR;
    }
    // With arguments "a" and "b" the line reads "probe dump pid 12 uid 34: a b" for pid 12 and uid
    // 34. The uid is that of the process asking for the dump.
    std::string text = "probe dump pid " + std::to_string(getpid()) + " uid " +
                       std::to_string(AIBinder_getCallingUid()) + ":";
    for (uint32_t i = 0; i < numArgs; ++i) text += std::string(" ") + args[i];
    text += "\n";
    // A short write counts as a failure and is not continued; the text goes out in one piece or
    // the dump reports an error.
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
               ? STATUS_OK
               : STATUS_UNKNOWN_ERROR;
}

// Defined after TouchService, which it constructs, but needed by kTouchRef and kIsSecondTouch
// here.
std::shared_ptr<touch::IQueltTouch> secondTouch();

// The codes that pass binder objects around (see probe_protocol.h).
binder_status_t onObjectTransact(AIBinder* self, transaction_code_t code, const AParcel* in,
                                 AParcel* out) {
    switch (code) {
        case probe::kBinderBack: {
            ndk::SpAIBinder b;
            int32_t n = 0;
            if (binder_status_t st = AParcel_readStrongBinder(in, b.getR())) return st;
            if (binder_status_t st = AParcel_readInt32(in, &n)) return st;
            if (n < 0) return STATUS_BAD_VALUE;
            if (binder_status_t st = AParcel_writeStrongBinder(out, b.get())) return st;
            return ndk::AParcel_writeData(out, std::string(static_cast<size_t>(n), 'b'));
        }
        case probe::kHold: {
            ndk::SpAIBinder binder;
            if (binder_status_t st = AParcel_readStrongBinder(in, binder.getR())) return st;
            if (binder.get() == nullptr) return STATUS_UNEXPECTED_NULL;
            const int32_t remote = AIBinder_isRemote(binder.get()) ? 1 : 0;
            const int32_t alive = AIBinder_isAlive(binder.get()) ? 1 : 0;
            const int32_t noData = AIBinder_getUserData(binder.get()) == nullptr ? 1 : 0;
            if (!associateAny(binder.get())) return STATUS_BAD_TYPE;
            int32_t sameAs = -1;
            const int32_t index = addSlot(std::move(binder), &sameAs);
            for (int32_t v : {index, remote, alive, noData, sameAs}) {
                if (binder_status_t st = AParcel_writeInt32(out, v)) return st;
            }
            return STATUS_OK;
        }
        case probe::kCallHeld: {
            int32_t index = 0;
            if (binder_status_t st = AParcel_readInt32(in, &index)) return st;
            ndk::SpAIBinder binder = slot(index);
            if (binder.get() == nullptr) return STATUS_BAD_VALUE;
            // From a thread that serves no call: the call is on no chain of nested calls,
            // so the holder's thread pool has to take it.
            binder_status_t st = STATUS_OK;
            std::thread caller([&] { st = echoOn(binder.get(), in, out); });
            caller.join();
            return st;
        }
        case probe::kReturnHeld: {
            int32_t index = 0;
            if (binder_status_t st = AParcel_readInt32(in, &index)) return st;
            ndk::SpAIBinder binder = slot(index);
            if (binder.get() == nullptr) return STATUS_BAD_VALUE;
            return AParcel_writeStrongBinder(out, binder.get());
        }
        case probe::kDropHeld: {
            int32_t index = 0;
            if (binder_status_t st = AParcel_readInt32(in, &index)) return st;
            ndk::SpAIBinder dropped;
            {
                std::lock_guard<std::mutex> held(gSlotsMutex);
                if (index < 0 || static_cast<size_t>(index) >= gSlots.size()) {
                    return STATUS_BAD_VALUE;
                }
                dropped = std::move(gSlots[static_cast<size_t>(index)]);
            }
            return STATUS_OK;  // the reference goes outside the lock
        }
        case probe::kNotifyHeld: {
            int32_t index = 0;
            int32_t n = 0;
            if (binder_status_t st = AParcel_readInt32(in, &index)) return st;
            if (binder_status_t st = AParcel_readInt32(in, &n)) return st;
            ndk::SpAIBinder binder = slot(index);
            if (binder.get() == nullptr) return STATUS_BAD_VALUE;
            binder_status_t first = STATUS_OK;
            for (int32_t i = 0; i < n && first == STATUS_OK; ++i) {
                first = call(
                    binder.get(), probe::kCbNote,
                    [i](AParcel* p) { return AParcel_writeInt32(p, i); }, nullptr, FLAG_ONEWAY);
            }
            return AParcel_writeInt32(out, first);
        }
        case probe::kNoteAndDrop: {
            int32_t first = 0;
            int32_t n = 0;
            if (binder_status_t st = AParcel_readInt32(in, &first)) return st;
            if (binder_status_t st = AParcel_readInt32(in, &n)) return st;
            std::vector<ndk::SpAIBinder> taken;
            {
                std::lock_guard<std::mutex> held(gSlotsMutex);
                if (first < 0 || n < 0 || static_cast<size_t>(first) + n > gSlots.size()) {
                    return STATUS_BAD_VALUE;
                }
                for (int32_t i = first; i < first + n; ++i) {
                    taken.push_back(std::move(gSlots[static_cast<size_t>(i)]));
                }
            }
            // Outside this call, whose releases would otherwise wait for its reply: each one
            // goes the moment its binder is let go of, right behind the note.
            binder_status_t failed = STATUS_OK;
            std::thread notifier([&] {
                for (int32_t i = 0; i < n; ++i) {
                    ndk::SpAIBinder binder = std::move(taken[static_cast<size_t>(i)]);
                    if (binder.get() == nullptr) continue;
                    const int32_t seq = first + i;
                    const binder_status_t st = call(
                        binder.get(), probe::kCbNote,
                        [seq](AParcel* p) { return AParcel_writeInt32(p, seq); }, nullptr,
                        FLAG_ONEWAY);
                    if (st != STATUS_OK && failed == STATUS_OK) failed = st;
                }
            });
            notifier.join();
            return AParcel_writeInt32(out, failed);
        }
        case probe::kPassHeld: {
            int32_t index = 0;
            ndk::SpAIBinder cb;
            if (binder_status_t st = AParcel_readInt32(in, &index)) return st;
            if (binder_status_t st = readCallback(in, &cb)) return st;
            ndk::SpAIBinder binder = slot(index);
            if (binder.get() == nullptr) return STATUS_BAD_VALUE;
            const binder_status_t passed = call(
                cb.get(), probe::kCbTake,
                [&](AParcel* p) { return AParcel_writeStrongBinder(p, binder.get()); }, nullptr);
            return AParcel_writeInt32(out, passed);
        }
        case probe::kCallBack: {
            ndk::SpAIBinder cb;
            if (binder_status_t st = readCallback(in, &cb)) return st;
            return echoOn(cb.get(), in, out);
        }
        case probe::kCallBackNested: {
            ndk::SpAIBinder cb;
            if (binder_status_t st = readCallback(in, &cb)) return st;
            ndk::SpAIBinder inner(AIBinder_new(probeClass(), nullptr));
            ndk::ScopedAParcel reply;
            const binder_status_t called = call(
                cb.get(), probe::kCbNested,
                [&](AParcel* p) { return AParcel_writeStrongBinder(p, inner.get()); }, &reply);
            if (binder_status_t st = AParcel_writeInt32(out, called)) return st;
            if (called != STATUS_OK) return STATUS_OK;
            for (int i = 0; i < 3; ++i) {
                int32_t v = 0;
                if (binder_status_t st = AParcel_readInt32(reply.get(), &v)) return st;
                if (binder_status_t st = AParcel_writeInt32(out, v)) return st;
            }
            return STATUS_OK;
        }
        case probe::kBounce: {
            ndk::SpAIBinder cb;
            int32_t n = 0;
            if (binder_status_t st = readCallback(in, &cb)) return st;
            if (binder_status_t st = AParcel_readInt32(in, &n)) return st;
            ndk::ScopedAParcel reply;
            const binder_status_t called = call(
                cb.get(), probe::kCbBounce,
                [&](AParcel* p) {
                    if (binder_status_t st = AParcel_writeInt32(p, n)) return st;
                    return AParcel_writeStrongBinder(p, self);
                },
                &reply);
            if (called != STATUS_OK) return called;
            int32_t hops = 0;
            if (binder_status_t st = AParcel_readInt32(reply.get(), &hops)) return st;
            return AParcel_writeInt32(out, hops + 1);
        }
        case probe::kKeeper: {
            static AIBinder* const keeper = AIBinder_new(probeClass(), nullptr);
            return AParcel_writeStrongBinder(out, keeper);
        }
        case probe::kCounted: {
            ndk::SpAIBinder counted(AIBinder_new(countedClass(), nullptr));
            return AParcel_writeStrongBinder(out, counted.get());
        }
        case probe::kLiveCounted:
            return AParcel_writeInt32(out, gLiveCounted.load());
        case probe::kDescribe: {
            ndk::SpAIBinder binder;
            if (binder_status_t st = AParcel_readStrongBinder(in, binder.getR())) return st;
            if (binder.get() == nullptr) return STATUS_UNEXPECTED_NULL;
            const int32_t remote = AIBinder_isRemote(binder.get()) ? 1 : 0;
            if (binder_status_t st = AParcel_writeInt32(out, remote)) return st;
            return AParcel_writeInt32(out, AIBinder_getUserData(binder.get()) == nullptr ? 1 : 0);
        }
        case probe::kTouchRef: {
            std::shared_ptr<touch::IQueltTouch> ref = secondTouch();
            return touch::IQueltTouch::writeToParcel(out, ref);
        }
        case probe::kIsSecondTouch: {
            std::shared_ptr<touch::IQueltTouch> ref;
            if (binder_status_t st = touch::IQueltTouch::readFromParcel(in, &ref)) return st;
            const std::shared_ptr<touch::IQueltTouch> second = secondTouch();
            return AParcel_writeInt32(out, ref != nullptr && ref.get() == second.get() ? 1 : 0);
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

// Runs when AIBinder_new creates an object of countedClass(). The counter's address serves only as
// a marker; onCountedDestroy ignores it and nothing is freed.
void* onCountedCreate(void*) {
    gLiveCounted.fetch_add(1);
    return &gLiveCounted;  // any non-null value: the object has user data
}

void onCountedDestroy(void*) {
    gLiveCounted.fetch_sub(1);
}

// Probe calls on an object whose lifetime the service counts.
AIBinder_Class* countedClass() {
    // Same descriptor and handler as probeClass(), so clients call a counted object like any
    // probe. Only the create and destroy callbacks differ; no dump handler is set here.
    static AIBinder_Class* const clazz = AIBinder_Class_define(probe::kDescriptor, onCountedCreate,
                                                               onCountedDestroy, onProbeTransact);
    return clazz;
}

using probe::neverCalled;

// The client side of the test process's callbacks.
const AIBinder_Class* callbackClass() {
    static const AIBinder_Class* const clazz =
        AIBinder_Class_define(probe::kCallbackDescriptor, nullptr, nullptr, neverCalled);
    return clazz;
}

AIBinder_Class* probeClass() {
    // The dump handler is set inside the static's initializer, so no thread can get hold of the
    // class before it is complete.
    static AIBinder_Class* const clazz = [] {
        AIBinder_Class* c =
            AIBinder_Class_define(probe::kDescriptor, nullptr, nullptr, onProbeTransact);
        AIBinder_Class_setOnDump(c, onProbeDump);
        return c;
    }();
    return clazz;
}

// Answers from its arguments only, so that a test can tell every reply's request.
class TouchService : public touch::BnQueltTouch {
  public:
    // The value initialize() reports is the mark by which a test knows which instance answered: 7
    // by default, 8 for secondTouch().
    explicit TouchService(int32_t initialized = 7) : initialized_(initialized) {}
    ndk::ScopedAStatus initialize(int32_t* result) override {
        *result = initialized_;
        return ndk::ScopedAStatus::ok();
    }
    // Arguments 3 and 4 give 3004, so swapped or mixed-up arguments show in the result. Pairs stay
    // distinct while arg2 lies between 0 and 999.
    ndk::ScopedAStatus isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) override {
        *result = arg1 * 1000 + arg2;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus touchReadNodeFile(int32_t arg1, int32_t arg2, std::string* result) override {
        std::lock_guard<std::mutex> held(mu_);
        // Uses find, as operator[] would insert an empty string and hide the default text on the
        // next read. Node 1, 2 reads as "node 1/2" until something is written to it.
        auto it = lastWrite_.find(key(arg1, arg2));
        *result = it != lastWrite_.end()
                      ? it->second
                      : "node " + std::to_string(arg1) + "/" + std::to_string(arg2);
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data,
                                          int32_t* result) override {
        // Checked before anything is stored. Node -5 yields service-specific error 5 with the
        // message, and the earlier content stays as it was.
        if (arg1 < 0) {
            return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(-arg1, "negative node");
        }
        std::lock_guard<std::mutex> held(mu_);
        lastWrite_[key(arg1, arg2)] = data;
        *result = static_cast<int32_t>(data.size());
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus touchWriteBtInfo(int32_t, int32_t, const std::string&, int32_t*) override {
        // Answers as a service without this method would, so that a test can see how that status
        // reaches the caller.
        return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
    }
    ndk::ScopedAStatus touchWriteNodeFileOneWay(int32_t arg1, int32_t arg2,
                                                const std::string& data) override {
        // Leaves the last written value in place. Accepted data goes into the same map as
        // touchWriteNodeFile's, so touchReadNodeFile shows whether a write has arrived.
        if (data.empty()) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_ARGUMENT);
        std::lock_guard<std::mutex> held(mu_);
        lastWrite_[key(arg1, arg2)] = data;
        return ndk::ScopedAStatus::ok();
    }
    // Each field that is read adds to the result, so one lost in transit changes it. With arg1 1,
    // integers 2, 3 and 4, longValue 5006 and strValue "ab", the result is 10 + 6 + 2 = 18. The
    // remainder keeps the 64-bit value small enough for the cast.
    ndk::ScopedAStatus touchNotifyClient(int32_t arg1, const touch::QueltTouchInfo& info,
                                         int32_t* result) override {
        *result = arg1 + info.intValue1 + info.intValue2 + info.intValue3 +
                  static_cast<int32_t>(info.longValue % 1000) +
                  static_cast<int32_t>(info.strValue.size());
        return ndk::ScopedAStatus::ok();
    }

  private:
    static int64_t key(int32_t a, int32_t b) {
        // Puts `a` in the upper and `b` in the lower 32 bits. The cast to unsigned stops sign
        // extension: without it, b = -1 would set the upper bits as well and give the same key for
        // any `a`.
        return static_cast<int64_t>(a) << 32 | static_cast<uint32_t>(b);
    }
    const int32_t initialized_;
    // Guards lastWrite_, as pool threads can run several calls on one service at once.
    std::mutex mu_;
    std::map<int64_t, std::string> lastWrite_;
};

// A touch service that is published nowhere: clients reach it only through kTouchRef. Its
// initialize answers 8, where the published one answers 7.
std::shared_ptr<touch::IQueltTouch> secondTouch() {
    // The static reference keeps the object at one address for the life of the process, which the
    // pointer comparison in kIsSecondTouch depends on.
    static const std::shared_ptr<touch::IQueltTouch> second =
        ndk::SharedRefBase::make<TouchService>(8);
    return second;
}

// The instance's long-lived object, kept in slot 0. Done before serving: a lookup from inside
// a call is no part of what these tests are about.
bool fetchKeeper(const char* instance) {
    // Blocks until the other process has published the instance, so that one may be started later
    // than this one.
    ndk::SpAIBinder other(AServiceManager_waitForService(instance));
    if (other.get() == nullptr || !AIBinder_associateClass(other.get(), probeClass())) {
        return false;
    }
    ndk::ScopedAParcel reply;
    if (call(
            other.get(), probe::kKeeper, [](AParcel*) { return STATUS_OK; }, &reply) != STATUS_OK) {
        return false;
    }
    ndk::SpAIBinder kept;
    // Associated with probeClass() here because kCallHeld uses slots as they are and call() needs
    // the class.
    if (AParcel_readStrongBinder(reply.get(), kept.getR()) != STATUS_OK || kept.get() == nullptr ||
        !AIBinder_associateClass(kept.get(), probeClass())) {
        return false;
    }
    int32_t sameAs = -1;
    // True only if the object landed in slot 0. That holds because main calls this before
    // publishing, when no client can have sent a kHold yet.
    return addSlot(std::move(kept), &sameAs) == 0;
}

// Takes a counted object from the instance's probe and holds it until killed.
int holdCounted(const char* instance) {
    // The exit codes name the step that failed: 3 for finding the probe, 4 for the kCounted call,
    // 5 for reading the object.
    ndk::SpAIBinder binder(AServiceManager_waitForService(instance));
    if (binder.get() == nullptr || !AIBinder_associateClass(binder.get(), probeClass())) return 3;
    ndk::ScopedAParcel reply;
    if (call(
            binder.get(), probe::kCounted, [](AParcel*) { return STATUS_OK; }, &reply) !=
        STATUS_OK) {
        return 4;
    }
    ndk::SpAIBinder counted;
    if (AParcel_readStrongBinder(reply.get(), counted.getR()) != STATUS_OK ||
        counted.get() == nullptr) {
        return 5;
    }
    // Keeps `counted` in scope, and with it the reference. A kill runs no destructor, so the
    // service's count can fall only through its noticing the death. The loop is there because
    // pause() returns after a handled signal.
    for (;;) pause();
}

// Meant to be killed inside the kBlock call. If the call does come back, exit code 0 says only
// that it completed; whether it was released or timed out is in the reply, which is not read.
int blockClient(const char* instance) {
    AIBinder* binder = AServiceManager_waitForService(instance);
    if (binder == nullptr) return 3;
    AParcel* in = nullptr;
    AParcel* out = nullptr;
    AIBinder_associateClass(binder, probeClass());
    AIBinder_prepareTransaction(binder, &in);
    const binder_status_t st = AIBinder_transact(binder, probe::kBlock, &in, &out, 0);
    AParcel_delete(out);
    // AServiceManager_waitForService returns a strong reference that the caller owns, and no
    // ndk::SpAIBinder holds it here.
    AIBinder_decStrong(binder);
    return st == STATUS_OK ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t threads = 4;
    bool start = true;
    std::string probeName = probe::kInstance;
    std::string touchName = std::string(touch::IQueltTouch::descriptor) + "/default";
    std::string fetch;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that lacks its value matches no branch and ends as a bad argument: "--threads"
        // as the last word exits with 2.
        const bool more = i + 1 < argc;
        if (arg == "--threads" && more) {
            threads = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--no-start") {
            start = false;
        } else if (arg == "--nofile" && more) {
            rlimit limit{};
            // Read first so that the hard limit is written back unchanged. A value above that
            // limit makes setrlimit fail for an unprivileged process.
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = strtoul(argv[++i], nullptr, 10);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                fprintf(stderr, "ipc_test_server: cannot set the descriptor limit to %s: %s\n",
                        argv[i], strerror(errno));
                return 2;
            }
        } else if (arg == "--probe" && more) {
            probeName = argv[++i];
        } else if (arg == "--touch" && more) {
            touchName = argv[++i];
        } else if (arg == "--fetch" && more) {
            fetch = argv[++i];
        } else if (arg == "--block-client" && more) {
            // The client modes run at once, in the middle of parsing. Options before them, such as
            // --nofile, have taken effect; those after them are not looked at.
            return blockClient(argv[++i]);
        } else if (arg == "--hold-counted" && more) {
            return holdCounted(argv[++i]);
        } else {
            fprintf(stderr, "ipc_test_server: bad argument %s\n", arg.c_str());
            return 2;
        }
    }
    // Has to come before the pool starts, as the limit applies to the threads the pool will
    // create.
    if (!ABinderProcess_setThreadPoolMaxThreadCount(threads)) return 5;
    // With --no-start the main thread still joins the pool at the end, so calls are served, but
    // not before then.
    if (start) ABinderProcess_startThreadPool();
    // Serves on without it, so that a test finds the slot empty instead of waiting for a
    // service that never comes.
    if (!fetch.empty() && !fetchKeeper(fetch.c_str())) {
        fprintf(stderr, "ipc_test_server: cannot fetch the object of %s\n", fetch.c_str());
    }

    // Published before the probe, so a client that has waited for the probe finds the touch
    // service there as well. Exit codes 6 and 7 tell which of the two could not be published.
    auto service = ndk::SharedRefBase::make<TouchService>();
    if (AServiceManager_addService(service->asBinder().get(), touchName.c_str()) != EX_NONE) {
        return 6;
    }
    AIBinder* probeBinder = AIBinder_new(probeClass(), nullptr);
    if (AServiceManager_addService(probeBinder, probeName.c_str()) != EX_NONE) return 7;
    AIBinder_decStrong(probeBinder);
    // Turns the main thread into a serving thread. It is not expected to return, hence the failure
    // code after it; a test ends the service with a signal.
    ABinderProcess_joinThreadPool();
    return 1;
}
