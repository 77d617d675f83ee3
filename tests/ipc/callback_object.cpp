/*
 * Serves the callback interface inside the test process and keeps a record that tests read back
 * later. The constructor hands a new State to the binder it creates, and onTransact finds that
 * State again through the binder's user data on whichever thread serves the call. The accessors
 * reach the same State through binder_ and return copies made under its mutex, so they can be used
 * while calls are still arriving. The binder owns the State, which is freed when the binder is
 * destroyed.
 */
#include "callback_object.h"

#include <android/binder_parcel_utils.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

#include "ipc_test_support.h"
#include "probe_protocol.h"

namespace ipc_test {

namespace {
// Counts States rather than Callbacks. Atomic because the last reference to a binder can be
// dropped on any thread.
std::atomic<int> gAlive{0};
}  // namespace

struct Callback::State {
    State() { gAlive.fetch_add(1); }
    ~State() { gAlive.fetch_sub(1); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Guards calls, notes, overlapped and taken. notesInside is atomic and changes outside the
    // lock.
    mutable std::mutex mu;
    std::vector<CallbackCall> calls;
    std::vector<int32_t> notes;
    std::atomic<int> notesInside{0};
    bool overlapped = false;
    int taken = 0;

    void record(CallbackCall call) {
        std::lock_guard<std::mutex> held(mu);
        calls.push_back(std::move(call));
    }
};

pid_t currentTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

namespace {

// The args given to AIBinder_new become the binder's user data unchanged, which passes ownership
// of the State to the binder.
void* onCreate(void* args) {
    return args;
}

void onDestroy(void* userData) {
    delete static_cast<Callback::State*>(userData);
}

// Call this on the serving thread at the start of a transaction: the thread id and the caller's
// pid and uid describe what the current thread is serving. The value and text start as 0 and empty
// until the handler fills them in.
CallbackCall started(transaction_code_t code) {
    return CallbackCall{code, currentTid(), AIBinder_getCallingPid(), AIBinder_getCallingUid(), 0,
                        ""};
}

// STATUS_OK is zero, so each `if (binder_status_t st = ...)` returns only on failure, handing that
// status to the caller.
binder_status_t onTransact(AIBinder* self, transaction_code_t code, const AParcel* in,
                           AParcel* out) {
    auto* state = static_cast<Callback::State*>(AIBinder_getUserData(self));
    switch (code) {
        case probe::kCbEcho: {
            CallbackCall call = started(code);
            if (binder_status_t st = AParcel_readInt32(in, &call.value)) return st;
            if (binder_status_t st = ndk::AParcel_readData(in, &call.text)) return st;
            if (binder_status_t st = AParcel_writeInt32(out, call.value)) return st;
            if (binder_status_t st = ndk::AParcel_writeData(out, call.text)) return st;
            // Recorded only once the whole reply is written, so a call that failed to parse leaves
            // no entry, and before returning, so a caller that has its reply can already find the
            // entry.
            state->record(std::move(call));
            return STATUS_OK;
        }
        case probe::kCbNested: {
            CallbackCall call = started(code);
            ndk::SpAIBinder inner;
            if (binder_status_t st = AParcel_readStrongBinder(in, inner.getR())) return st;
            if (inner.get() == nullptr) return STATUS_UNEXPECTED_NULL;
            // A binder read from a parcel needs a class before a transaction can be prepared on
            // it.
            if (!AIBinder_associateClass(inner.get(), probeClass())) return STATUS_BAD_TYPE;
            ndk::ScopedAParcel reply;
            if (binder_status_t st = callProbe(inner.get(), probe::kIdentity, nullptr, &reply)) {
                return st;
            }
            int32_t uid = -1;
            int32_t pid = -1;
            if (binder_status_t st = AParcel_readInt32(reply.get(), &uid)) return st;
            if (binder_status_t st = AParcel_readInt32(reply.get(), &pid)) return st;
            // The reply holds three int32s in this order: the pid that called this callback, then
            // the uid and pid the probe reported for the nested call.
            for (int32_t v : {static_cast<int32_t>(call.callingPid), uid, pid}) {
                if (binder_status_t st = AParcel_writeInt32(out, v)) return st;
            }
            state->record(std::move(call));
            return STATUS_OK;
        }
        case probe::kCbBounce: {
            CallbackCall call = started(code);
            ndk::SpAIBinder bouncer;
            if (binder_status_t st = AParcel_readInt32(in, &call.value)) return st;
            if (binder_status_t st = AParcel_readStrongBinder(in, bouncer.getR())) return st;
            if (bouncer.get() == nullptr) return STATUS_UNEXPECTED_NULL;
            // Counts this call itself. A value of 0 or less replies 1 without calling out; a value
            // of 3 sends 2 onwards, and if 3 comes back the reply is 4.
            int32_t hops = 1;
            if (call.value > 0) {
                if (!AIBinder_associateClass(bouncer.get(), probeClass())) return STATUS_BAD_TYPE;
                ndk::ScopedAParcel reply;
                const int32_t next = call.value - 1;
                if (binder_status_t st = callProbe(
                        bouncer.get(), probe::kBounce,
                        [&](AParcel* p) {
                            AParcel_writeStrongBinder(p, self);
                            AParcel_writeInt32(p, next);
                        },
                        &reply)) {
                    return st;
                }
                int32_t further = 0;
                if (binder_status_t st = AParcel_readInt32(reply.get(), &further)) return st;
                hops += further;
            }
            // Recorded after the nested call returns, so deeper hops that land on this same object
            // appear earlier in the list.
            state->record(std::move(call));
            return AParcel_writeInt32(out, hops);
        }
        case probe::kCbNote: {
            int32_t seq = 0;
            // Read before notesInside is raised, so a malformed call returns without leaving the
            // counter up.
            if (binder_status_t st = AParcel_readInt32(in, &seq)) return st;
            // fetch_add gives the previous count: 0 for a call that is alone, 1 for one entering
            // while another is inside. Once set, overlapped stays set.
            if (state->notesInside.fetch_add(1) != 0) {
                std::lock_guard<std::mutex> held(state->mu);
                state->overlapped = true;
            }
            {
                // A scope of its own, so the mutex is free during the yields below and accessors
                // or other calls are not held up.
                std::lock_guard<std::mutex> held(state->mu);
                state->notes.push_back(seq);
            }
            // Stays inside a little, so that a second call delivered at once would overlap.
            for (int i = 0; i < 20; ++i) std::this_thread::yield();
            state->notesInside.fetch_sub(1);
            return STATUS_OK;
        }
        case probe::kCbTake: {
            std::lock_guard<std::mutex> held(state->mu);
            ++state->taken;
            return STATUS_OK;
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

const AIBinder_Class* callbackClass() {
    // Defined once, on first use, with thread-safe initialisation; every Callback's binder shares
    // this class.
    static const AIBinder_Class* const clazz =
        AIBinder_Class_define(probe::kCallbackDescriptor, onCreate, onDestroy, onTransact);
    return clazz;
}

}  // namespace

Callback::Callback() : binder_(AIBinder_new(callbackClass(), new State)) {}

Callback::~Callback() = default;

Callback::State* Callback::state() const {
    return static_cast<State*>(AIBinder_getUserData(binder_.get()));
}

std::vector<CallbackCall> Callback::calls(size_t first) const {
    std::lock_guard<std::mutex> held(state()->mu);
    const std::vector<CallbackCall>& all = state()->calls;
    // Keeps the start iterator in range. With 5 calls recorded, first = 3 returns the last two and
    // first = 5 returns none.
    if (first >= all.size()) return {};
    return std::vector<CallbackCall>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
}

std::vector<int32_t> Callback::notes() const {
    std::lock_guard<std::mutex> held(state()->mu);
    return state()->notes;
}

bool Callback::notesOverlapped() const {
    std::lock_guard<std::mutex> held(state()->mu);
    return state()->overlapped;
}

int Callback::taken() const {
    std::lock_guard<std::mutex> held(state()->mu);
    return state()->taken;
}

int Callback::alive() {
    return gAlive.load();
}

}  // namespace ipc_test
