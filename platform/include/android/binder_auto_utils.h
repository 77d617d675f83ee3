// Owning C++ handles over the binder runtime's C objects.
//
// Every handle owns at most one resource and gives it back when it is destroyed or replaced.
// They are movable; only SpAIBinder is also copyable (a copy takes a strong reference of its
// own). Like std::shared_ptr, one handle object may be read from several threads at once,
// but writing it (assignment, set, reset, release, getR) while another thread uses it is a
// data race.
//
// The handles build without exceptions and without RTTI.
#ifndef ANDROID_BINDER_AUTO_UTILS_H
#define ANDROID_BINDER_AUTO_UTILS_H

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace ndk {

namespace internal {

// Stops the process after a broken invariant of the wrappers: prints "file:line: message"
// to stderr and aborts. `file` and `line` name the check, not the caller's source position,
// so that the text stays the same whatever includes this header.
//
// The three checks (ScopedAIBinder::set's race, SharedRefBase's destructor without a ref and
// while still owned) print the file tag, line and message that the device's wrappers print
// for the same broken invariant, word for word: a crash then reads the same on a host and on
// a device, so the log searches and crash rules written for one match the other. The death
// tests pin that text; change it only together with the device's.
[[noreturn]] inline void assertFailed(const char* file, int line, const char* message) {
    std::fprintf(stderr, "%s:%d: %s\n", file, line, message);
    std::fflush(stderr);
    std::abort();
}

// Deleter of ScopedFileDescriptor. close() can fail (EINTR, EIO), but the descriptor is
// gone either way on Linux, and retrying could close a descriptor another thread just got.
inline void closeFileDescriptor(int fd) {
    ::close(fd);
}

// An owned resource of type T, released with Destroy; `Empty` is the value that owns nothing
// and is never passed to Destroy.
template <typename T, void (*Destroy)(T), T Empty>
class ScopedAResource {
  public:
    ScopedAResource() : mValue(Empty) {}
    // Takes over `value`; the caller must not release it any more.
    explicit ScopedAResource(T value) : mValue(value) {}
    ~ScopedAResource() { reset(); }

    ScopedAResource(const ScopedAResource&) = delete;
    ScopedAResource& operator=(const ScopedAResource&) = delete;

    ScopedAResource(ScopedAResource&& other) noexcept : mValue(other.release()) {}
    ScopedAResource& operator=(ScopedAResource&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    T get() const { return mValue; }

    // For C calls that hand out a new resource through an out-parameter. Whatever the handle
    // owns at that moment is not released, so call it on an empty handle.
    T* getR() { return &mValue; }

    // Gives up ownership without releasing: the caller owns the returned resource.
    T release() {
        T value = mValue;
        mValue = Empty;
        return value;
    }

    // Owns `value` from now on and releases what was owned before (after the swap, so a
    // release that re-enters this handle sees the new value). Setting the resource it
    // already owns keeps it.
    void reset(T value = Empty) {
        T previous = mValue;
        mValue = value;
        if (previous != Empty && previous != value) Destroy(previous);
    }
    void set(T value) { reset(value); }

  private:
    T mValue;
};

}  // namespace internal

// One strong reference to an AIBinder, or none.
class SpAIBinder {
  public:
    SpAIBinder() : mBinder(nullptr) {}
    // Adopts one strong reference that the caller owned (no increment).
    explicit SpAIBinder(AIBinder* binder) : mBinder(binder) {}
    SpAIBinder(const SpAIBinder& other) : mBinder(nullptr) {
        AIBinder_incStrong(other.mBinder);
        set(other.mBinder);
    }
    SpAIBinder(SpAIBinder&& other) noexcept : mBinder(other.release()) {}
    ~SpAIBinder() { set(nullptr); }

    SpAIBinder& operator=(const SpAIBinder& other) {
        // Taking the new reference first keeps self-assignment from dropping the last one.
        AIBinder_incStrong(other.mBinder);
        set(other.mBinder);
        return *this;
    }
    SpAIBinder& operator=(SpAIBinder&& other) noexcept {
        if (this != &other) set(other.release());
        return *this;
    }

    AIBinder* get() const { return mBinder; }

    // For C calls that hand out a new strong reference through an out-parameter. A
    // reference the handle holds at that moment is not released, so call it on an empty
    // handle.
    AIBinder** getR() { return &mBinder; }

    // Gives up the reference without releasing it: the caller owns it.
    AIBinder* release() {
        AIBinder* binder = mBinder;
        mBinder = nullptr;
        return binder;
    }

    // Adopts `binder` (one strong reference the caller owned, or null) and releases the
    // reference held before. Releasing it may destroy the old binder and run arbitrary
    // callbacks; if anything replaced the held pointer meanwhile, the reference counts are
    // already wrong, so the process stops rather than leak or double-release.
    void set(AIBinder* binder) {
        AIBinder* previous = mBinder;
        if (previous != nullptr) AIBinder_decStrong(previous);
        if (mBinder != previous) internal::assertFailed("binder_auto_utils", 98, "Race detected.");
        mBinder = binder;
    }
    void reset() { set(nullptr); }

    bool operator==(const SpAIBinder& rhs) const { return mBinder == rhs.mBinder; }
    bool operator!=(const SpAIBinder& rhs) const { return mBinder != rhs.mBinder; }
    bool operator<(const SpAIBinder& rhs) const {
        return std::less<AIBinder*>()(mBinder, rhs.mBinder);
    }
    bool operator>(const SpAIBinder& rhs) const { return rhs < *this; }
    bool operator<=(const SpAIBinder& rhs) const { return !(rhs < *this); }
    bool operator>=(const SpAIBinder& rhs) const { return !(*this < rhs); }

  private:
    AIBinder* mBinder;
};

// An owned AParcel.
class ScopedAParcel : public internal::ScopedAResource<AParcel*, AParcel_delete, nullptr> {
  public:
    ScopedAParcel() = default;
    explicit ScopedAParcel(AParcel* parcel) : ScopedAResource(parcel) {}
};

// An owned AStatus: what every interface operation returns.
//
// A handle that holds no status (default-constructed, moved from, or from a factory that ran
// out of memory) reads as a failure: not ok, EX_TRANSACTION_FAILED with
// STATUS_UNEXPECTED_NULL, no message.
class ScopedAStatus : public internal::ScopedAResource<AStatus*, AStatus_delete, nullptr> {
  public:
    ScopedAStatus() = default;
    explicit ScopedAStatus(AStatus* status) : ScopedAResource(status) {}

    bool isOk() const { return get() != nullptr && AStatus_isOk(get()); }
    binder_exception_t getExceptionCode() const {
        return get() != nullptr ? AStatus_getExceptionCode(get())
                                : static_cast<binder_exception_t>(EX_TRANSACTION_FAILED);
    }
    int32_t getServiceSpecificError() const {
        return get() != nullptr ? AStatus_getServiceSpecificError(get()) : 0;
    }
    binder_status_t getStatus() const {
        return get() != nullptr ? AStatus_getStatus(get())
                                : static_cast<binder_status_t>(STATUS_UNEXPECTED_NULL);
    }
    // Valid as long as this handle holds the same status.
    const char* getMessage() const { return get() != nullptr ? AStatus_getMessage(get()) : ""; }

    // A readable text of every field; empty when there is no status or no memory for it.
    std::string getDescription() const {
        if (get() == nullptr) return std::string();
        const char* description = AStatus_getDescription(get());
        if (description == nullptr) return std::string();
        std::string text(description);
        AStatus_deleteDescription(description);
        return text;
    }

    static ScopedAStatus ok() { return ScopedAStatus(AStatus_newOk()); }
    static ScopedAStatus fromStatus(binder_status_t status) {
        return ScopedAStatus(AStatus_fromStatus(status));
    }
    static ScopedAStatus fromExceptionCode(binder_exception_t exception) {
        return ScopedAStatus(AStatus_fromExceptionCode(exception));
    }
    static ScopedAStatus fromExceptionCodeWithMessage(binder_exception_t exception,
                                                      const char* message) {
        return ScopedAStatus(AStatus_fromExceptionCodeWithMessage(exception, message));
    }
    static ScopedAStatus fromServiceSpecificError(int32_t serviceSpecific) {
        return ScopedAStatus(AStatus_fromServiceSpecificError(serviceSpecific));
    }
    static ScopedAStatus fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                             const char* message) {
        return ScopedAStatus(AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, message));
    }
};

// An owned weak reference to a binder.
class ScopedAIBinder_Weak
    : public internal::ScopedAResource<AIBinder_Weak*, AIBinder_Weak_delete, nullptr> {
  public:
    ScopedAIBinder_Weak() = default;
    explicit ScopedAIBinder_Weak(AIBinder_Weak* weak) : ScopedAResource(weak) {}

    // A strong reference to the binder, or none once it is gone (or when this holds none).
    SpAIBinder promote() const { return SpAIBinder(AIBinder_Weak_promote(get())); }
};

// An owned death recipient.
class ScopedAIBinder_DeathRecipient
    : public internal::ScopedAResource<AIBinder_DeathRecipient*, AIBinder_DeathRecipient_delete,
                                       nullptr> {
  public:
    ScopedAIBinder_DeathRecipient() = default;
    explicit ScopedAIBinder_DeathRecipient(AIBinder_DeathRecipient* recipient)
        : ScopedAResource(recipient) {}
};

// An owned file descriptor; -1 owns nothing. Any other negative value is taken as owned and
// handed to close(), which refuses it harmlessly.
class ScopedFileDescriptor
    : public internal::ScopedAResource<int, internal::closeFileDescriptor, -1> {
  public:
    ScopedFileDescriptor() = default;
    explicit ScopedFileDescriptor(int fd) : ScopedAResource(fd) {}
};

}  // namespace ndk

#endif  // ANDROID_BINDER_AUTO_UTILS_H
