// Fixtures of the touch library's tests: parcels built and inspected as bytes, a service that
// records its calls and answers as told, and a scripted remote that checks each request it
// receives and plays back a canned reply.
#pragma once

#include <aidl/vendor/quelt/hardware/touch/BnQueltTouch.h>
#include <aidl/vendor/quelt/hardware/touch/BpQueltTouch.h>
#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <aidl/vendor/quelt/hardware/touch/QueltTouchInfo.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <test_support/parcels.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace touch_test {

using aidl::vendor::quelt::hardware::touch::BnQueltTouch;
using aidl::vendor::quelt::hardware::touch::BpQueltTouch;
using aidl::vendor::quelt::hardware::touch::IQueltTouch;
using aidl::vendor::quelt::hardware::touch::IQueltTouchDefault;
using aidl::vendor::quelt::hardware::touch::QueltTouchInfo;
using quelt_test::Bytes;

// ---- parcels ----

// Writes values into a fresh parcel; every write must succeed.
class ParcelBuilder {
  public:
    ParcelBuilder();
    ParcelBuilder& i32(int32_t value);
    ParcelBuilder& i64(int64_t value);
    ParcelBuilder& str(const std::string& value);
    ParcelBuilder& nullStr();
    ParcelBuilder& statusHeader(const ndk::ScopedAStatus& status);

    int32_t position() const { return AParcel_getDataPosition(parcel_.get()); }
    // The bytes written so far.
    Bytes bytes() const;
    // The parcel, rewound to position 0.
    ndk::ScopedAParcel take();

  private:
    ndk::ScopedAParcel parcel_;
};

using quelt_test::parcelBytes;
using quelt_test::parcelFromBytes;
// `bytes` with the little-endian int32 at `offset` replaced by `value`.
Bytes patchInt32(Bytes bytes, size_t offset, int32_t value);
// The record's wire form built by hand (size field, then the five fields), so that the
// library's own writer is not needed to check it.
Bytes recordBytes(const QueltTouchInfo& info);

// A status handle's code as text, for failure messages.
std::string describe(const ndk::ScopedAStatus& status);

// Reads a reply's parts in order; each read must succeed.
class ReplyReader {
  public:
    explicit ReplyReader(const Bytes& reply);
    explicit ReplyReader(ndk::ScopedAParcel reply);
    ndk::ScopedAStatus status();
    int32_t i32();
    std::string str();
    bool atEnd() const;

  private:
    ndk::ScopedAParcel parcel_;
};

// ---- a recording service ----

struct Call {
    Call() = default;
    Call(std::string m, int32_t a1 = 0, int32_t a2 = 0, std::string d = {}, QueltTouchInfo i = {})
        : method(std::move(m)), arg1(a1), arg2(a2), data(std::move(d)), info(std::move(i)) {}

    std::string method;
    int32_t arg1 = 0;
    int32_t arg2 = 0;
    std::string data;
    QueltTouchInfo info;
};

// Decides how a call is answered: may fill the result (the pointer of the kind that the
// operation does not have is null) and returns the status.
using Responder =
    std::function<ndk::ScopedAStatus(const Call& call, int32_t* intResult, std::string* strResult)>;

// Answers ok and leaves the result untouched.
Responder answerOk();
// Answers ok with these results (an int32 operation gets `i`, touchReadNodeFile gets `s`).
Responder answerWith(int32_t i, std::string s = {});
// Fills the results as answerWith does, then answers with the status `make` gives.
Responder answerStatus(std::function<ndk::ScopedAStatus()> make, int32_t i = 0, std::string s = {});

class RecordingService : public BnQueltTouch {
  public:
    RecordingService() = default;
    ~RecordingService() override;

    void respondWith(Responder responder);
    std::vector<Call> calls() const;
    size_t callCount() const;
    // Set to true by the destructor.
    void watchDestruction(std::atomic<bool>* destroyed) { destroyed_ = destroyed; }

    ndk::ScopedAStatus initialize(int32_t* result) override;
    ndk::ScopedAStatus isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) override;
    ndk::ScopedAStatus touchReadNodeFile(int32_t arg1, int32_t arg2, std::string* result) override;
    ndk::ScopedAStatus touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data,
                                          int32_t* result) override;
    ndk::ScopedAStatus touchWriteBtInfo(int32_t arg1, int32_t arg2, const std::string& data,
                                        int32_t* result) override;
    ndk::ScopedAStatus touchWriteNodeFileOneWay(int32_t arg1, int32_t arg2,
                                                const std::string& data) override;
    ndk::ScopedAStatus touchNotifyClient(int32_t arg1, const QueltTouchInfo& info,
                                         int32_t* result) override;

  private:
    ndk::ScopedAStatus record(Call call, int32_t* intResult, std::string* strResult);

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    Responder responder_ = answerOk();
    std::atomic<bool>* destroyed_ = nullptr;
};

// ---- a scripted remote ----

using ReplyScript = std::function<binder_status_t(AParcel* reply)>;

namespace reply {
ReplyScript okInt(int32_t value);
ReplyScript okString(const std::string& value);
// An ok status header and nothing after it.
ReplyScript okHeaderOnly();
// The header of the status `make` gives, nothing after it.
ReplyScript status(std::function<ndk::ScopedAStatus()> make);
// Arbitrary reply bytes.
ReplyScript raw(Bytes bytes);
// The transaction fails with `code`: the caller gets no reply.
ReplyScript fail(binder_status_t code);
}  // namespace reply

// A binder of a class of its own whose descriptor is, by default, the touch interface's: the
// runtime refuses to associate it with the library's class, so fromBinder gives a proxy over
// it, as it does for a binder from another process. Each transaction must match the next
// expected exchange (code, and the request's bytes after the interface header); the reply is
// then played back.
class ScriptedRemote {
  public:
    struct Exchange {
        transaction_code_t code;
        Bytes request;
        ReplyScript reply;
    };

    explicit ScriptedRemote(const char* descriptor = IQueltTouch::descriptor);
    ~ScriptedRemote();
    ScriptedRemote(const ScriptedRemote&) = delete;
    ScriptedRemote& operator=(const ScriptedRemote&) = delete;

    void expect(Exchange exchange, int times = 1);
    // Answers with `exchange` whenever no expected exchange is queued, any number of times.
    void answerAlways(Exchange exchange);
    // What AIBinder_dump on the remote's binder runs.
    void onDump(std::function<binder_status_t(int fd, const char** args, uint32_t count)> dump);
    // Transactions received, expected or not.
    int transactions() const;
    const ndk::SpAIBinder& binder() const { return binder_; }
    // A new proxy over this remote, through fromBinder.
    std::shared_ptr<IQueltTouch> proxy() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    ndk::SpAIBinder binder_;
};

// A binder of a class that has the touch descriptor but carries no user data, and one whose
// user data is an interface record holding no object: what the dispatch function must
// refuse without touching anything.
ndk::SpAIBinder newBinderWithoutUserData();
ndk::SpAIBinder newBinderWithEmptyInterface();

// The dispatch function registered with the library's binder class.
AIBinder_Class_onTransact touchOnTransact();

}  // namespace touch_test
