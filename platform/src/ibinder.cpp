// Binder classes, binders, weak references, transactions, stability marks and dumps.
#include <android/binder_ibinder.h>
#include <android/binder_stability.h>
#include <binder_host/binder_host.h>

#include <unistd.h>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "binder_internal.h"
#include "remote.h"

using binder_host::kDescriptorTransaction;
using binder_host::kDumpTransaction;
using binder_host::kPingTransaction;
using binder_host::kShellCommandTransaction;
using binder_host::readDescriptorReply;

namespace {

// Every class ever defined, newest first; see AIBinder_Class.
std::atomic<AIBinder_Class*> gDefinedClasses{nullptr};

// A descriptor has to fit an interface header in a parcel, with room to spare.
constexpr size_t kMaxDescriptorLength = 1u << 20;

// checkCodeAndFlags refuses a flag bit outside this mask, so a new flag has to be added here
// before AIBinder_transact or transactInPlace lets it through.
constexpr binder_flags_t kKnownFlags = FLAG_ONEWAY | FLAG_CLEAR_BUF | FLAG_PRIVATE_VENDOR;

bool isReservedCode(transaction_code_t code) {
    return code == kDescriptorTransaction || code == kPingTransaction || code == kDumpTransaction ||
           code == kShellCommandTransaction;
}

// What a transaction may carry: STATUS_BAD_VALUE for flags not known, STATUS_UNKNOWN_TRANSACTION
// for a code neither a call's nor a reserved one; STATUS_OK with *isCall saying which it is.
binder_status_t checkCodeAndFlags(transaction_code_t code, binder_flags_t flags, bool* isCall) {
    // Flags are judged before the code, so a request with both an unknown flag and an unknown code
    // gets STATUS_BAD_VALUE, and *isCall is then left unset.
    if ((flags & ~kKnownFlags) != 0) return STATUS_BAD_VALUE;
    *isCall = code >= FIRST_CALL_TRANSACTION && code <= LAST_CALL_TRANSACTION;
    if (!*isCall && !isReservedCode(code)) return STATUS_UNKNOWN_TRANSACTION;
    return STATUS_OK;
}

// Lets every early return below release a parcel; a path that hands the parcel to its caller must
// call release() on the pointer first.
struct ParcelDeleter {
    void operator()(AParcel* parcel) const { AParcel_delete(parcel); }
};
using ParcelPtr = std::unique_ptr<AParcel, ParcelDeleter>;

// Removes the recipient's record of one link to `binder` (if the recipient still has it) and
// gives back what the link held.
void dropLink(AIBinder* binder, const DeathLink& link) {
    AIBinder_DeathRecipient* recipient = link.recipient;
    bool removed = false;
    {
        // The record may already be gone: AIBinder_DeathRecipient_delete takes the whole list in
        // one swap and then drops those weak counts itself. Dropping one here only when an entry
        // was erased keeps each count from being given back twice.
        std::lock_guard<std::mutex> lock(recipient->mutex);
        for (auto it = recipient->binders.begin(); it != recipient->binders.end(); ++it) {
            if (*it == binder) {
                // One entry stands for one link, so exactly one is erased: a recipient linked
                // twice to this binder keeps its second entry for the second link.
                recipient->binders.erase(it);
                removed = true;
                break;
            }
        }
    }
    if (removed) binder_host::decWeak(binder);
    // This may free the recipient, so it comes after the mutex inside it has been unlocked.
    binder_host::releaseRecipient(recipient);
}

// Runs once, when the last strong reference goes.
void destroyObject(AIBinder* binder) {
    // A local binder has no handle, and AIBinder_linkToDeath refuses it, so its class's onDestroy
    // is the whole cleanup.
    if (!binder->remote) {
        const AIBinder_Class* clazz = binder->clazz.load(std::memory_order_acquire);
        if (clazz != nullptr && clazz->onDestroy != nullptr) clazz->onDestroy(binder->userData);
        return;
    }
    // The links are taken out under the lock and dropped outside it, because dropLink locks the
    // recipient's mutex and the two mutexes are not held together. The recipients are not called:
    // losing the last reference is not a death.
    std::vector<DeathLink> links;
    {
        std::lock_guard<std::mutex> lock(binder->deathMutex);
        links.swap(binder->links);
    }
    for (const DeathLink& link : links) dropLink(binder, link);
    binder->handle.reset();
}

// Serves a code the runtime reserves for itself on a local binder.
binder_status_t answerReserved(AIBinder* binder, transaction_code_t code, AParcel* reply) {
    switch (code) {
        case kDescriptorTransaction: {
            const AIBinder_Class* clazz = binder->clazz.load(std::memory_order_acquire);
            // The cast cannot overflow: AIBinder_Class_define refuses descriptors longer than
            // kMaxDescriptorLength, 1048576 bytes.
            return AParcel_writeString(reply, clazz->descriptor,
                                       static_cast<int32_t>(clazz->descriptorLength));
        }
        case kPingTransaction:
            return STATUS_OK;
        default:
            // Dumps and shell commands need file descriptors, which parcels do not carry; they
            // are served through AIBinder_dump and the class's callbacks instead.
            return STATUS_INVALID_OPERATION;
    }
}

// Failures are negative: a positive code from another process is no status of ours, and a
// caller testing for a failure with `< 0` would take it for success.
binder_status_t fromPeer(binder_status_t status) {
    // For example, 5 becomes STATUS_UNKNOWN_ERROR, while STATUS_OK and STATUS_DEAD_OBJECT (-32)
    // pass unchanged.
    return status > 0 ? STATUS_UNKNOWN_ERROR : status;
}

// Removes every link between the two, whatever the cookie. AIBinder_DeathRecipient_delete calls
// this once per recorded entry, so for a binder linked twice the first call removes both links and
// the second finds none.
void removeDeathLinksOf(AIBinder* binder, AIBinder_DeathRecipient* recipient) {
    int32_t removed = 0;
    {
        std::lock_guard<std::mutex> lock(binder->deathMutex);
        for (auto it = binder->links.begin(); it != binder->links.end();) {
            if (it->recipient == recipient) {
                it = binder->links.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
    }
    // The caller still holds its own reference, so none of these is the last.
    for (int32_t i = 0; i < removed; ++i) binder_host::releaseRecipient(recipient);
}

// The local half of AIBinder_transact, for `request` at position 0, which stays the caller's.
binder_status_t transactHere(AIBinder* binder, transaction_code_t code, const AParcel* request,
                             AParcel** out, bool isCall, bool oneway) {
    // A reply parcel is made even for a oneway call, since the callback is handed one in either
    // case; it is then thrown away with whatever was written to it.
    ParcelPtr reply(AParcel_create());
    if (reply == nullptr) return STATUS_NO_MEMORY;
    binder_status_t status;
    if (isCall) {
        const AIBinder_Class* clazz = binder->clazz.load(std::memory_order_acquire);
        // A matching header also moves the position past itself, so onTransact starts reading at
        // the first argument. On a mismatch the callback never runs and the caller gets
        // STATUS_BAD_TYPE.
        status = binder_host::checkInterfaceHeader(request, clazz);
        if (status == STATUS_OK) status = clazz->onTransact(binder, code, request, reply.get());
    } else {
        status = answerReserved(binder, code, reply.get());
    }
    // On these paths *out keeps the null both callers put there, and the reply is freed on return.
    if (status != STATUS_OK || oneway) return status;
    // Writing left the position at the end of the reply; without the rewind the caller's first
    // read would find no data.
    reply->position = 0;
    *out = reply.release();
    return STATUS_OK;
}

}  // namespace

namespace binder_host {

// Parses into a local string and moves it to *out only at the end, so a failed read leaves *out as
// it was.
bool readDescriptorReply(const AParcel* reply, std::string* out) {
    std::string descriptor;
    auto allocator = [](void* stringData, int32_t length, char** buffer) {
        // A binder always has a descriptor; the length counts its terminator.
        if (length <= 0) return false;
        std::string* into = static_cast<std::string*>(stringData);
        // Room is made for the terminator as well, because AParcel_readString copies it too. A
        // four-byte descriptor asks for 5 bytes, and the pop_back below brings the string back to
        // 4.
        into->resize(static_cast<size_t>(length));
        *buffer = &(*into)[0];
        return true;
    };
    if (AParcel_readString(reply, &descriptor, allocator) != STATUS_OK) return false;
    descriptor.pop_back();  // the terminator
    *out = std::move(descriptor);
    return true;
}

namespace {

// The recipients whose callbacks run on this thread, innermost first, so that a recipient
// deleted from inside its own callback does not wait for itself.
struct RunningRecipient {
    // Frames live on the stack and form a list through `outer`. Since they are destroyed in the
    // reverse order of their making, the destructor only has to put the previous head back.
    explicit RunningRecipient(AIBinder_DeathRecipient* r) : recipient(r), outer(tInnermost) {
        tInnermost = this;
    }
    ~RunningRecipient() { tInnermost = outer; }
    // A copy's destructor would reset the head of the list a second time, so frames cannot be
    // copied.
    RunningRecipient(const RunningRecipient&) = delete;
    RunningRecipient& operator=(const RunningRecipient&) = delete;

    AIBinder_DeathRecipient* recipient;
    RunningRecipient* outer;
    static thread_local RunningRecipient* tInnermost;
};

thread_local RunningRecipient* RunningRecipient::tInnermost = nullptr;

}  // namespace

int32_t runningOnThisThread(const AIBinder_DeathRecipient* recipient) {
    int32_t count = 0;
    for (RunningRecipient* f = RunningRecipient::tInnermost; f != nullptr; f = f->outer) {
        // One recipient can appear more than once, when its callback sets off another death it is
        // also linked to; each frame adds one, matching the way `running` is counted.
        count += f->recipient == recipient;
    }
    return count;
}

void incWeak(AIBinder* binder) {
    // Relaxed is enough for taking a count, as the caller already holds a reference that keeps the
    // memory in place; only the dropping side needs ordering.
    binder->weak.fetch_add(1, std::memory_order_relaxed);
}

void decWeak(AIBinder* binder) {
    // The acquire-release order makes everything other threads did before dropping their counts
    // visible to the one that deletes.
    if (binder->weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete binder;
}

void releaseRecipient(AIBinder_DeathRecipient* recipient) {
    if (recipient->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete recipient;
}

}  // namespace binder_host

extern "C" {

// Builds the class completely before linking it into the global list. A null descriptor, a null
// onTransact, an overlong descriptor or lack of memory gives null, and nothing is left behind;
// onCreate and onDestroy may be null.
AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact) {
    if (interfaceDescriptor == nullptr || onTransact == nullptr) return nullptr;
    const size_t length = strlen(interfaceDescriptor);
    if (length > kMaxDescriptorLength) return nullptr;
    AIBinder_Class* clazz = new (std::nothrow) AIBinder_Class;
    if (clazz == nullptr) return nullptr;
    clazz->descriptor = strdup(interfaceDescriptor);
    if (clazz->descriptor == nullptr) {
        delete clazz;
        return nullptr;
    }
    clazz->descriptorLength = length;
    clazz->descriptorIsUtf8 = binder_host::isValidUtf8(clazz->descriptor, length);
    if (!binder_host::makeInterfaceHeader(clazz)) {
        // A failed makeInterfaceHeader leaves the class untouched, so the descriptor is the only
        // block to free.
        free(clazz->descriptor);
        delete clazz;
        return nullptr;
    }
    clazz->onCreate = onCreate;
    clazz->onDestroy = onDestroy;
    clazz->onTransact = onTransact;
    // A push without a lock: when another thread defines a class first, the exchange fails and
    // loads the new head, and the loop links to that one before trying again. The release order
    // publishes the finished fields together with the pointer.
    AIBinder_Class* head = gDefinedClasses.load(std::memory_order_relaxed);
    do {
        clazz->nextDefined = head;
    } while (!gDefinedClasses.compare_exchange_weak(head, clazz, std::memory_order_release,
                                                    std::memory_order_relaxed));
    return clazz;
}

void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump) {
    if (clazz != nullptr) clazz->onDump.store(onDump, std::memory_order_release);
}

void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand) {
    if (clazz != nullptr) {
        clazz->handleShellCommand.store(handleShellCommand, std::memory_order_release);
    }
}

void AIBinder_Class_setTransactionCodeToFunctionNameMap(AIBinder_Class* clazz,
                                                        const char** transactionCodeToFunctionMap,
                                                        size_t length) {
    if (clazz == nullptr) return;
    std::lock_guard<std::mutex> lock(clazz->namesMutex);
    // Only the pointer is stored, so the table and its strings must stay valid while the class may
    // still be asked for names. A later call replaces the table.
    clazz->names = transactionCodeToFunctionMap;
    // A null table forces the length to 0, so the bounds check in AIBinder_Class_getFunctionName
    // answers null before the table is touched.
    clazz->namesLength = transactionCodeToFunctionMap != nullptr ? length : 0;
}

const char* AIBinder_Class_getFunctionName(AIBinder_Class* clazz, transaction_code_t code) {
    if (clazz == nullptr || code < FIRST_CALL_TRANSACTION) return nullptr;
    std::lock_guard<std::mutex> lock(clazz->namesMutex);
    // Entry 0 names FIRST_CALL_TRANSACTION itself, so a table of 3 names covers that code and the
    // two after it, and the next one gives null.
    const size_t index = code - FIRST_CALL_TRANSACTION;
    if (index >= clazz->namesLength) return nullptr;
    return clazz->names[index];
}

const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
    return clazz != nullptr ? clazz->descriptor : nullptr;
}

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
    if (clazz == nullptr) return nullptr;
    AIBinder* binder = new (std::nothrow) AIBinder;
    if (binder == nullptr) return nullptr;
    binder->clazz.store(clazz, std::memory_order_release);
    // Without an onCreate, `args` itself becomes the user data. onDestroy later receives the same
    // pointer, and whoever wrote the class decides what freeing it means.
    binder->userData = clazz->onCreate != nullptr ? clazz->onCreate(args) : args;
    return binder;
}

bool AIBinder_isRemote(const AIBinder* binder) {
    return binder != nullptr && binder->remote;
}

bool AIBinder_isAlive(const AIBinder* binder) {
    if (binder == nullptr) return false;
    if (!binder->remote) return true;
    // `dead` is set by the death notifier and never cleared. Until then the handle is asked, which
    // requires the caller to hold a strong reference, because the handle is released with the last
    // one.
    return !binder->dead.load(std::memory_order_acquire) && binder->handle->isAlive();
}

binder_status_t AIBinder_ping(AIBinder* binder) {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    // A local binder lives in this process, so there is nobody to ask.
    if (!binder->remote) return STATUS_OK;
    ParcelPtr request(AParcel_create());
    if (request == nullptr) return STATUS_NO_MEMORY;
    AParcel* reply = nullptr;
    const binder_status_t status =
        binder->handle->transact(kPingTransaction, request.get(), &reply, 0);
    if (status == STATUS_OK) AParcel_delete(reply);
    return fromPeer(status);
}

binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
    // A null `args` is fine as long as numArgs is 0.
    if (binder == nullptr || (args == nullptr && numArgs > 0)) return STATUS_UNEXPECTED_NULL;
    if (binder->remote) return fromPeer(binder->handle->dump(fd, args, numArgs));
    const AIBinder_Class* clazz = binder->clazz.load(std::memory_order_acquire);
    AIBinder_onDump onDump = clazz->onDump.load(std::memory_order_acquire);
    // A class without a dump callback counts as success with nothing written, not as an error.
    if (onDump == nullptr) return STATUS_OK;
    return onDump(binder, fd, args, numArgs);
}

void AIBinder_incStrong(AIBinder* binder) {
    if (binder == nullptr) return;
    // The caller must already own a strong reference; turning a weak one into a strong one is the
    // job of AIBinder_Weak_promote, which checks for zero. The increment can be relaxed for that
    // reason.
    const int32_t previous = binder->strong.fetch_add(1, std::memory_order_relaxed);
    assert(previous > 0 && "AIBinder_incStrong on a destroyed binder");
    (void)previous;
}

void AIBinder_decStrong(AIBinder* binder) {
    if (binder == nullptr) return;
    const int32_t previous = binder->strong.fetch_sub(1, std::memory_order_acq_rel);
    assert(previous > 0 && "AIBinder_decStrong without a strong reference");
    if (previous == 1) {
        // The order matters: the weak count shared by all strong references is dropped only after
        // the object is torn down, so the memory stays valid even if the teardown gives back other
        // weak counts. The memory goes here too unless someone else still holds a weak count.
        destroyObject(binder);
        binder_host::decWeak(binder);
    }
}

int32_t AIBinder_debugGetRefCount(AIBinder* binder) {
    if (binder == nullptr) return -1;
    return binder->strong.load(std::memory_order_relaxed);
}

// Ties a class to a remote binder, once. The first successful call asks the peer for its
// descriptor and caches it; later calls compare against the cache or against the class already
// set. False means a mismatch or that the peer could not be asked.
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
    if (binder == nullptr || clazz == nullptr) return false;
    const AIBinder_Class* current = binder->clazz.load(std::memory_order_acquire);
    // Compared by address, not by descriptor: a second class defined with the same descriptor is a
    // different class and is refused.
    if (current != nullptr) return current == clazz;
    if (!binder->remote) return false;
    {
        // Held across the transaction so that concurrent callers wait for one query instead of
        // each sending their own. A failed query leaves descriptorKnown false, and the next call
        // asks again.
        std::lock_guard<std::mutex> lock(binder->descriptorMutex);
        if (!binder->descriptorKnown) {
            ParcelPtr request(AParcel_create());
            if (request == nullptr) return false;
            AParcel* rawReply = nullptr;
            if (binder->handle->transact(kDescriptorTransaction, request.get(), &rawReply, 0) !=
                STATUS_OK) {
                return false;
            }
            ParcelPtr reply(rawReply);
            if (reply != nullptr) reply->position = 0;  // rewound, whatever the handle left
            std::string descriptor;
            if (reply == nullptr || !readDescriptorReply(reply.get(), &descriptor)) return false;
            binder->remoteDescriptor = std::move(descriptor);
            binder->descriptorKnown = true;
        }
        // The lengths are compared first, so memcmp stays within both buffers and a mere prefix
        // does not match.
        if (binder->remoteDescriptor.size() != clazz->descriptorLength ||
            memcmp(binder->remoteDescriptor.data(), clazz->descriptor, clazz->descriptorLength) !=
                0) {
            return false;
        }
    }
    const AIBinder_Class* expected = nullptr;
    // Two threads may get here with different classes sharing one descriptor. Only one exchange
    // succeeds; the loser finds the winner's class in `expected` and succeeds only if it is the
    // same one.
    if (binder->clazz.compare_exchange_strong(expected, clazz, std::memory_order_acq_rel)) {
        return true;
    }
    return expected == clazz;
}

const AIBinder_Class* AIBinder_getClass(AIBinder* binder) {
    return binder != nullptr ? binder->clazz.load(std::memory_order_acquire) : nullptr;
}

void* AIBinder_getUserData(AIBinder* binder) {
    // A remote binder's object is in another process, so there is no pointer to give.
    if (binder == nullptr || binder->remote) return nullptr;
    return binder->userData;
}

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
    const AIBinder_Class* clazz = binder->clazz.load(std::memory_order_acquire);
    // The request has to begin with the class's interface header, so a remote binder needs
    // AIBinder_associateClass first. Local binders have had their class since AIBinder_new.
    if (clazz == nullptr) return STATUS_INVALID_OPERATION;
    ParcelPtr request(AParcel_create());
    if (request == nullptr) return STATUS_NO_MEMORY;
    const binder_status_t status = binder_host::writeInterfaceHeader(request.get(), clazz);
    if (status != STATUS_OK) return status;
    *in = request.release();
    return STATUS_OK;
}

// Consumes the request whatever the outcome: *in is taken over and set to null before any check,
// so the caller must not delete it afterwards. *out receives a reply only on success of a call
// that is not oneway, and is null otherwise.
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) {
    ParcelPtr request;
    if (in != nullptr) {
        request.reset(*in);
        *in = nullptr;
    }
    if (out != nullptr) *out = nullptr;
    if (binder == nullptr || request == nullptr || out == nullptr) return STATUS_UNEXPECTED_NULL;
    bool isCall = false;
    // STATUS_OK is 0, so the condition holds exactly when the check failed.
    if (binder_status_t status = checkCodeAndFlags(code, flags, &isCall)) return status;
    const bool oneway = (flags & FLAG_ONEWAY) != 0;

    if (binder->remote) {
        AParcel* rawReply = nullptr;
        const binder_status_t status =
            binder->handle->transact(code, request.get(), &rawReply, flags);
        // Ownership is taken before the status is looked at, so a reply that came along with a
        // failure or a oneway call is freed too.
        ParcelPtr reply(rawReply);
        if (status != STATUS_OK) return fromPeer(status);
        if (oneway) return STATUS_OK;
        // Success without a reply parcel becomes an empty one, so after a successful two-way call
        // the caller can read from *out without testing for null.
        if (reply == nullptr) {
            reply.reset(AParcel_create());
            if (reply == nullptr) return STATUS_NO_MEMORY;
        }
        reply->position = 0;
        *out = reply.release();
        return STATUS_OK;
    }

    // A request from the ipc layer was filled by AParcel_unmarshal; its position is at the end.
    request->position = 0;
    return transactHere(binder, code, request.get(), out, isCall, oneway);
}

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    AIBinder_Weak* weak = new (std::nothrow) AIBinder_Weak{binder};
    if (weak == nullptr) return nullptr;
    // Counted only after the allocation succeeded, so a failure leaves the binder's counts
    // unchanged. The caller's strong reference keeps the binder alive in between.
    binder_host::incWeak(binder);
    return weak;
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return;
    binder_host::decWeak(weakBinder->binder);
    delete weakBinder;
}

AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return nullptr;
    AIBinder* binder = weakBinder->binder;
    int32_t strong = binder->strong.load(std::memory_order_relaxed);
    // Once the count has reached zero the binder is gone for good: never resurrect it.
    while (strong > 0) {
        // A failed exchange reloads `strong`, and the loop condition tests the fresh value. If the
        // count was 1 and the last owner drops it first, the retry sees 0 and the answer is null.
        if (binder->strong.compare_exchange_weak(strong, strong + 1, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed)) {
            return binder;
        }
    }
    return nullptr;
}

void AIBinder_markVintfStability(AIBinder* binder) {
    if (binder != nullptr && !binder->remote) binder->vintf.store(true, std::memory_order_release);
}

bool ABinderHost_isVintfStable(const AIBinder* binder) {
    // The mark is kept in this process only, so a remote binder reports false whatever its own
    // process has marked.
    return binder != nullptr && !binder->remote && binder->vintf.load(std::memory_order_acquire);
}

AIBinder_Class_onTransact ABinderHost_Class_getOnTransact(const AIBinder_Class* clazz) {
    return clazz != nullptr ? clazz->onTransact : nullptr;
}

AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(
    AIBinder_DeathRecipient_onBinderDied onBinderDied) {
    if (onBinderDied == nullptr) return nullptr;
    AIBinder_DeathRecipient* recipient = new (std::nothrow) AIBinder_DeathRecipient;
    if (recipient == nullptr) return nullptr;
    recipient->onBinderDied = onBinderDied;
    return recipient;
}

// First stops new callbacks and waits for running ones, then removes the links from the binders,
// and last drops the owner's reference. The recipient's memory may outlive this call while a link
// being processed on some thread still holds a reference.
void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient) {
    if (recipient == nullptr) return;
    std::vector<AIBinder*> binders;
    {
        // Once this returns the owner may free whatever the cookies point to, so wait for
        // callbacks running on other threads; those on this thread (deleting itself from its
        // own callback) cannot be waited for.
        const int32_t own = binder_host::runningOnThisThread(recipient);
        std::unique_lock<std::mutex> lock(recipient->mutex);
        // Set under the mutex the notifier holds while it tests this flag and raises `running`: a
        // callback either sees the flag and does not start, or is already counted and waited for.
        recipient->deleted = true;
        binders.swap(recipient->binders);
        // Called from inside its own only running callback, `own` and `running` are both 1 and the
        // wait ends at once; called from outside with no callback running, both are 0.
        recipient->idle.wait(lock, [&] { return recipient->running == own; });
    }
    for (AIBinder* binder : binders) {
        // Runs with the recipient's mutex released, as it takes each binder's deathMutex. The weak
        // count of the entry keeps the binder's memory valid until the line after it.
        removeDeathLinksOf(binder, recipient);
        binder_host::decWeak(binder);
    }
    binder_host::releaseRecipient(recipient);
}

binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie) {
    if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
    if (!binder->remote) return STATUS_INVALID_OPERATION;
    // Asked outside the lock; a death after this check still finds the link below.
    if (!binder->handle->isAlive()) return STATUS_DEAD_OBJECT;
    {
        std::lock_guard<std::mutex> lock(binder->deathMutex);
        // Checked again under the lock because the notifier sets `dead` and takes the links in one
        // locked step: a link is either added in time to be taken along, or refused here.
        if (binder->dead.load(std::memory_order_relaxed)) return STATUS_DEAD_OBJECT;
        // The link's reference is taken before the link becomes visible, since the notifier
        // releases it once it has processed the link.
        recipient->refs.fetch_add(1, std::memory_order_relaxed);
        binder->links.push_back(DeathLink{recipient, cookie});
    }
    std::lock_guard<std::mutex> lock(recipient->mutex);
    binder_host::incWeak(binder);
    // Linking the same recipient and cookie again is not detected: it adds another link and
    // another entry here, and the recipient is then called once for each.
    recipient->binders.push_back(binder);
    return STATUS_OK;
}

binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie) {
    if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
    // AIBinder_linkToDeath refuses local binders, so there can be no such link to find.
    if (!binder->remote) return STATUS_NAME_NOT_FOUND;
    DeathLink link{nullptr, nullptr};
    {
        std::lock_guard<std::mutex> lock(binder->deathMutex);
        for (auto it = binder->links.begin(); it != binder->links.end(); ++it) {
            // Both the recipient and the cookie must match, and only the first match is removed: a
            // pair linked twice needs two unlinks.
            if (it->recipient == recipient && it->cookie == cookie) {
                link = *it;
                binder->links.erase(it);
                break;
            }
        }
    }
    if (link.recipient == nullptr) return STATUS_NAME_NOT_FOUND;
    // Called after deathMutex is released, since dropLink locks the recipient's mutex.
    // STATUS_NAME_NOT_FOUND above also covers a binder that has died, because the notifier has
    // taken its links by then.
    dropLink(binder, link);
    return STATUS_OK;
}

}  // extern "C"

namespace binder_host {

namespace {

// The death notifier handed to a remote binder's handle. Every copy holds a weak count, so the
// binder's memory outlives any call of it, even one racing with the last strong reference.
class DeathNotifier {
  public:
    explicit DeathNotifier(AIBinder* binder) : binder_(binder) { incWeak(binder_); }
    DeathNotifier(const DeathNotifier& other) : binder_(other.binder_) { incWeak(binder_); }
    DeathNotifier& operator=(const DeathNotifier&) = delete;
    ~DeathNotifier() { decWeak(binder_); }

    void operator()() const {
        // The handle may destroy this very notifier while it runs (a recipient can drop the
        // last strong reference), so work only through a count of our own.
        AIBinder* binder = binder_;
        incWeak(binder);
        std::vector<DeathLink> links;
        {
            std::lock_guard<std::mutex> lock(binder->deathMutex);
            // Only the first run takes the links; a repeated notification finds `dead` set and an
            // empty list, so no recipient is called twice for one link.
            if (!binder->dead.load(std::memory_order_relaxed)) {
                binder->dead.store(true, std::memory_order_release);
                links.swap(binder->links);
            }
        }
        // No lock is held here: a recipient may link, unlink or release binders.
        for (const DeathLink& link : links) {
            AIBinder_DeathRecipient* recipient = link.recipient;
            bool call;
            {
                std::lock_guard<std::mutex> lock(recipient->mutex);
                // The test and the increment share one lock, which is what lets
                // AIBinder_DeathRecipient_delete rely on `running` to cover every callback that
                // got past the test.
                call = !recipient->deleted;
                if (call) ++recipient->running;
            }
            if (call) {
                // The frame marks the recipient as running on this thread for the length of the
                // callback, and is gone before `running` is lowered below.
                RunningRecipient frame(recipient);
                recipient->onBinderDied(link.cookie);
            }
            if (call) {
                std::lock_guard<std::mutex> lock(recipient->mutex);
                if (--recipient->running == 0) recipient->idle.notify_all();
            }
            // The link's reference has kept the recipient alive up to here, even if the callback
            // deleted it; this gives it back, also for a link whose callback was skipped.
            dropLink(binder, link);
        }
        decWeak(binder);
    }

  private:
    AIBinder* binder_;
};

// `set` tells a served call from none, because 0 is a real uid (root) and cannot stand for "no
// caller".
struct CallingIdentity {
    bool set = false;
    uid_t uid = 0;
    pid_t pid = 0;
};

// Initial-exec, as the parcel cache: every served call sets it, and the runtime is loaded
// with the program, so a load instead of a TLS lookup.
__attribute__((tls_model("initial-exec"))) thread_local CallingIdentity tCallingIdentity;

}  // namespace

// Takes the handle over and returns a binder with one strong reference and no class yet. On
// failure the handle is destroyed along with the parameter.
AIBinder* newRemoteBinder(std::unique_ptr<RemoteHandle> handle) {
    if (handle == nullptr) return nullptr;
    AIBinder* binder = new (std::nothrow) AIBinder;
    if (binder == nullptr) return nullptr;
    binder->remote = true;
    binder->handle = std::move(handle);
    // Set last, once `remote` and `handle` are in place, because the notifier works on this
    // binder.
    binder->handle->setDeathNotifier(DeathNotifier(binder));
    return binder;
}

RemoteHandle* remoteHandleOf(AIBinder* binder) {
    // The pointer is borrowed: it is good only while the caller holds a strong reference, since
    // destroyObject frees the handle with the last one.
    return binder != nullptr && binder->remote ? binder->handle.get() : nullptr;
}

// Serves a request straight from the caller's bytes, which must stay valid for the whole call. It
// goes to transactHere and so is meant for local binders; there is no remote branch here as in
// AIBinder_transact.
binder_status_t transactInPlace(AIBinder* binder, transaction_code_t code, const uint8_t* bytes,
                                size_t size, AParcel** out, binder_flags_t flags) {
    *out = nullptr;
    bool isCall = false;
    if (binder_status_t status = checkCodeAndFlags(code, flags, &isCall)) return status;
    AParcel request;
    request.data = const_cast<uint8_t*>(bytes);
    request.borrowed = true;
    request.size = size;
    // With capacity equal to size there is no spare room past the bytes. The position starts at 0
    // by default, as transactHere needs.
    request.capacity = size;
    const binder_status_t status =
        transactHere(binder, code, &request, out, isCall, (flags & FLAG_ONEWAY) != 0);
    // The parcel is on the stack, so AParcel_delete is not an option; this releases any binders it
    // holds and, since it is borrowed, leaves the bytes alone.
    releaseParcel(&request);
    return status;
}

CallingIdentityScope::CallingIdentityScope(uid_t uid, pid_t pid)
    : savedUid_(tCallingIdentity.uid),
      savedPid_(tCallingIdentity.pid),
      savedSet_(tCallingIdentity.set) {
    // The earlier identity is saved in the scope, so scopes nest: serving uid 1000 inside a call
    // from uid 2000 reports 1000, then 2000 again once the inner scope ends. Scopes must end on
    // the thread that opened them, in reverse order.
    tCallingIdentity = CallingIdentity{true, uid, pid};
}

CallingIdentityScope::~CallingIdentityScope() {
    tCallingIdentity = CallingIdentity{savedSet_, savedUid_, savedPid_};
}

}  // namespace binder_host

extern "C" {

uid_t AIBinder_getCallingUid(void) {
    // Outside a served call the process counts as its own caller, so its own uid is the answer.
    return binder_host::tCallingIdentity.set ? binder_host::tCallingIdentity.uid : getuid();
}

pid_t AIBinder_getCallingPid(void) {
    return binder_host::tCallingIdentity.set ? binder_host::tCallingIdentity.pid : getpid();
}

}  // extern "C"
