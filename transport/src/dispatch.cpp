// The service side of every transaction: request decoding, the call into the service
// object, and the reply.
//
// A transaction that cannot be decoded is refused with a platform status and an untouched
// reply, without reaching the implementation. The implementation's own errors are not
// failures of the transaction: they travel to the client inside the reply's status header.
#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>

#include <android/binder_parcel_utils.h>

#include <memory>
#include <string>

#include "touch_binder_class.h"
#include "touch_wire.h"

namespace aidl::vendor::quelt::hardware::touch {

namespace {

using ::ndk::ScopedAStatus;

// The header carries the implementation's status; the result follows only an ok one.
template <typename WriteResult>
binder_status_t writeReply(AParcel* out, const ScopedAStatus& status, WriteResult writeResult) {
    const binder_status_t written = AParcel_writeStatusHeader(out, status.get());
    if (written != STATUS_OK) return written;
    if (!AStatus_isOk(status.get())) return STATUS_OK;
    return writeResult();
}

binder_status_t writeReply(AParcel* out, const ScopedAStatus& status, int32_t result) {
    return writeReply(out, status, [&] { return AParcel_writeInt32(out, result); });
}

binder_status_t writeReply(AParcel* out, const ScopedAStatus& status, const std::string& result) {
    return writeReply(out, status, [&] { return ::ndk::AParcel_writeData(out, result); });
}

binder_status_t readNodeArgs(const AParcel* in, int32_t* arg1, int32_t* arg2) {
    const binder_status_t status = AParcel_readInt32(in, arg1);
    if (status != STATUS_OK) return status;
    return AParcel_readInt32(in, arg2);
}

// From this many bytes up, a node write's data is read into a string the thread keeps from
// call to call instead of a fresh one: a fresh string is zero-filled as it is sized, before
// the copy lands in it, which for a large argument costs about as much as the copy (C++17
// cannot size a string unfilled); a kept one of the same size is overwritten in place.
constexpr int32_t kKeptDataFrom = 64 * 1024;
// A kept string that grew past this (an in-process call, which may carry more than a call
// between processes) is let go after its call rather than held by the thread.
constexpr size_t kMaxKeptData = size_t{1} << 20;

// The thread's kept string, and whether a call on this thread reads from it: a call nested
// in the one a handler is running (a call back into this process, served on the thread that
// waits for it) must not overwrite the data the outer handler still reads.
struct KeptData {
    std::string text;
    bool busy = false;
};
thread_local KeptData tKeptData;

// A node write's data: the handler's own string, or the thread's kept one for a large one,
// held until the handler is done with it.
class NodeData {
  public:
    NodeData() = default;
    NodeData(const NodeData&) = delete;
    NodeData& operator=(const NodeData&) = delete;
    ~NodeData() {
        if (text_ == &own_) return;
        if (text_->capacity() > kMaxKeptData) std::string().swap(*text_);
        tKeptData.busy = false;
    }
    const std::string& text() const { return *text_; }

    // AParcel_readString's allocator for a NodeData; called once the string is known to be
    // good, so a failed read leaves the kept string as it was.
    static bool allocate(void* stringData, int32_t length, char** buffer) {
        auto* data = static_cast<NodeData*>(stringData);
        if (length > kKeptDataFrom) data->takeKept();
        return ::ndk::AParcel_stdStringAllocator(data->text_, length, buffer);
    }

  private:
    // Out of line: only large data goes there, and the thread-local's lookup with it.
    __attribute__((noinline)) void takeKept() {
        KeptData& kept = tKeptData;
        if (kept.busy || text_ != &own_) return;
        kept.busy = true;
        text_ = &kept.text;
    }

    std::string own_;
    std::string* text_ = &own_;
};

binder_status_t readNodeWriteArgs(const AParcel* in, int32_t* arg1, int32_t* arg2, NodeData* data) {
    const binder_status_t status = readNodeArgs(in, arg1, arg2);
    if (status != STATUS_OK) return status;
    return AParcel_readString(in, data, NodeData::allocate);
}

binder_status_t onInitialize(IQueltTouch& impl, const AParcel* /*in*/, AParcel* out) {
    int32_t result = 0;
    const ScopedAStatus status = impl.initialize(&result);
    return writeReply(out, status, result);
}

binder_status_t onIsTouchNodeSupport(IQueltTouch& impl, const AParcel* in, AParcel* out) {
    int32_t arg1 = 0;
    int32_t arg2 = 0;
    int32_t result = 0;
    const binder_status_t read = readNodeArgs(in, &arg1, &arg2);
    if (read != STATUS_OK) return read;
    const ScopedAStatus status = impl.isTouchNodeSupport(arg1, arg2, &result);
    return writeReply(out, status, result);
}

binder_status_t onTouchReadNodeFile(IQueltTouch& impl, const AParcel* in, AParcel* out) {
    int32_t arg1 = 0;
    int32_t arg2 = 0;
    std::string result;
    const binder_status_t read = readNodeArgs(in, &arg1, &arg2);
    if (read != STATUS_OK) return read;
    const ScopedAStatus status = impl.touchReadNodeFile(arg1, arg2, &result);
    return writeReply(out, status, result);
}

// touchWriteNodeFile and touchWriteBtInfo: the same request and reply, another operation.
using NodeWriteMethod = ScopedAStatus (IQueltTouch::*)(int32_t arg1, int32_t arg2,
                                                       const std::string& data, int32_t* result);

binder_status_t onNodeWrite(IQueltTouch& impl, NodeWriteMethod method, const AParcel* in,
                            AParcel* out) {
    int32_t arg1 = 0;
    int32_t arg2 = 0;
    NodeData data;
    int32_t result = 0;
    const binder_status_t read = readNodeWriteArgs(in, &arg1, &arg2, &data);
    if (read != STATUS_OK) return read;
    const ScopedAStatus status = (impl.*method)(arg1, arg2, data.text(), &result);
    return writeReply(out, status, result);
}

binder_status_t onTouchWriteNodeFile(IQueltTouch& impl, const AParcel* in, AParcel* out) {
    return onNodeWrite(impl, &IQueltTouch::touchWriteNodeFile, in, out);
}

binder_status_t onTouchWriteBtInfo(IQueltTouch& impl, const AParcel* in, AParcel* out) {
    return onNodeWrite(impl, &IQueltTouch::touchWriteBtInfo, in, out);
}

binder_status_t onTouchWriteNodeFileOneWay(IQueltTouch& impl, const AParcel* in, AParcel* out) {
    int32_t arg1 = 0;
    int32_t arg2 = 0;
    NodeData data;
    const binder_status_t read = readNodeWriteArgs(in, &arg1, &arg2, &data);
    if (read != STATUS_OK) return read;
    const ScopedAStatus status = impl.touchWriteNodeFileOneWay(arg1, arg2, data.text());
    // No result: the header alone is the reply, whatever the status.
    return AParcel_writeStatusHeader(out, status.get());
}

binder_status_t onTouchNotifyClient(IQueltTouch& impl, const AParcel* in, AParcel* out) {
    int32_t arg1 = 0;
    int32_t marker = 0;
    QueltTouchInfo info;
    int32_t result = 0;
    binder_status_t read = AParcel_readInt32(in, &arg1);
    if (read != STATUS_OK) return read;
    read = AParcel_readInt32(in, &marker);
    if (read != STATUS_OK) return read;
    if (marker == kRecordAbsent) return STATUS_UNEXPECTED_NULL;
    read = info.readFromParcel(in);
    if (read != STATUS_OK) return read;
    const ScopedAStatus status = impl.touchNotifyClient(arg1, info, &result);
    return writeReply(out, status, result);
}

// The version queries are answered from this library's constants: a service cannot claim
// another version of the contract than the code that decodes its transactions.
binder_status_t answerVersion(AParcel* out) {
    const ScopedAStatus status(AStatus_newOk());
    return writeReply(out, status, IQueltTouch::version);
}

binder_status_t answerHash(AParcel* out) {
    const std::string hash = IQueltTouch::hash;
    const ScopedAStatus status(AStatus_newOk());
    return writeReply(out, status, hash);
}

using MethodHandler = binder_status_t (*)(IQueltTouch& impl, const AParcel* in, AParcel* out);

}  // namespace

binder_status_t _aidl_vendor_quelt_hardware_touch_IQueltTouch_onTransact(AIBinder* binder,
                                                                         transaction_code_t code,
                                                                         const AParcel* in,
                                                                         AParcel* out) {
    // Held for the whole call, so the object survives its operation even when every other
    // holder, the binder included, lets it go meanwhile. Every binder of this class got its
    // user data from the class's creation callback, holding a BnQueltTouch.
    std::shared_ptr<IQueltTouch> impl;
    if (binder != nullptr) {
        const auto* data =
            static_cast<const ::ndk::ICInterface::ICInterfaceData*>(AIBinder_getUserData(binder));
        if (data != nullptr) impl = std::static_pointer_cast<IQueltTouch>(data->interface);
    }

    MethodHandler handler = nullptr;
    switch (code) {
        case IQueltTouch::TRANSACTION_getInterfaceVersion:
            return answerVersion(out);
        case IQueltTouch::TRANSACTION_getInterfaceHash:
            return answerHash(out);
        case IQueltTouch::TRANSACTION_initialize:
            handler = &onInitialize;
            break;
        case IQueltTouch::TRANSACTION_isTouchNodeSupport:
            handler = &onIsTouchNodeSupport;
            break;
        case IQueltTouch::TRANSACTION_touchReadNodeFile:
            handler = &onTouchReadNodeFile;
            break;
        case IQueltTouch::TRANSACTION_touchWriteNodeFile:
            handler = &onTouchWriteNodeFile;
            break;
        case IQueltTouch::TRANSACTION_touchWriteBtInfo:
            handler = &onTouchWriteBtInfo;
            break;
        case IQueltTouch::TRANSACTION_touchWriteNodeFileOneWay:
            handler = &onTouchWriteNodeFileOneWay;
            break;
        case IQueltTouch::TRANSACTION_touchNotifyClient:
            handler = &onTouchNotifyClient;
            break;
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
    // Only a binder made outside BnQueltTouch can lack the object; refuse it untouched.
    if (impl == nullptr) return STATUS_UNEXPECTED_NULL;
    return handler(*impl, in, out);
}

}  // namespace aidl::vendor::quelt::hardware::touch
