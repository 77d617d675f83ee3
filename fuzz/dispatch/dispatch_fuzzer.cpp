// The service side's dispatch of incoming transactions, fed arbitrary requests.
//
// Input: u8 code selector, u8 behaviour, i32 result, [u32 code when the selector asks for
// a free one], then the request bytes that follow the interface header. The request goes to
// a recording service's binder either through AIBinder_transact (codes the runtime hands to
// the class) or straight to the class's transaction callback (any code at all).
//
// Invariants:
//  - the implementation runs exactly when the request decodes for its code, once, and
//    receives exactly the arguments that decode from the bytes sent;
//  - a request that does not decode returns the failing read's status (marker 0:
//    STATUS_UNEXPECTED_NULL), an unknown code STATUS_UNKNOWN_TRANSACTION, and neither
//    writes a reply;
//  - a decoded request's reply is the implementation's status header, then its result only
//    when that status is ok, and nothing else; the local version and hash codes answer 2
//    and the hash without calling the implementation.
#include <aidl/vendor/quelt/hardware/touch/BnQueltTouch.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <binder_host/binder_host.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "touch_fuzz_support.h"

namespace touch = aidl::vendor::quelt::hardware::touch;
using quelt_fuzz::Bytes;
using quelt_fuzz::kHashCode;
using quelt_fuzz::kVersionCode;
using quelt_fuzz::same;
using quelt_test::ScopedParcel;
using touch::QueltTouchInfo;

namespace {

// Codes picked by the first byte: every operation, the local answers, and the unknown
// codes next to them; the last entry takes a free code from the input.
constexpr transaction_code_t kCodes[] = {
    1, 2, 3, 4, 5, 6, 7, kVersionCode, kHashCode, 0, 8, 0xFFFFFD, 0x1000000, 0xFFFFFFFF, 1000};
constexpr size_t kFreeCode = sizeof kCodes / sizeof kCodes[0];

enum class Reply { kOk, kServiceSpecific, kException, kTransactionError };

struct Behaviour {
    Reply reply = Reply::kOk;
    bool setResult = true;
    int32_t result = 0;
};

struct Call {
    int op = 0;  // transaction code of the operation called, 0 for none
    int count = 0;
    int32_t arg1 = 0;
    int32_t arg2 = 0;
    std::string data;
    QueltTouchInfo info;
};

// The string result of code 3: text derived from the chosen value, so that it is valid UTF-8.
std::string textResult(int32_t v) {
    return "node-" + std::to_string(v);
}

class RecordingService : public touch::BnQueltTouch {
  public:
    Behaviour how;
    Call call;

    ndk::ScopedAStatus initialize(int32_t* result) override {
        record(1, 0, 0);
        return answer(result);
    }
    ndk::ScopedAStatus isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) override {
        record(2, arg1, arg2);
        return answer(result);
    }
    ndk::ScopedAStatus touchReadNodeFile(int32_t arg1, int32_t arg2, std::string* result) override {
        record(3, arg1, arg2);
        if (how.setResult) *result = textResult(how.result);
        return status();
    }
    ndk::ScopedAStatus touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data,
                                          int32_t* result) override {
        record(4, arg1, arg2);
        call.data = data;
        return answer(result);
    }
    ndk::ScopedAStatus touchWriteBtInfo(int32_t arg1, int32_t arg2, const std::string& data,
                                        int32_t* result) override {
        record(5, arg1, arg2);
        call.data = data;
        return answer(result);
    }
    ndk::ScopedAStatus touchWriteNodeFileOneWay(int32_t arg1, int32_t arg2,
                                                const std::string& data) override {
        record(6, arg1, arg2);
        call.data = data;
        return status();
    }
    ndk::ScopedAStatus touchNotifyClient(int32_t arg1, const QueltTouchInfo& info,
                                         int32_t* result) override {
        record(7, arg1, 0);
        call.info = info;
        return answer(result);
    }

  private:
    void record(int op, int32_t arg1, int32_t arg2) {
        call.op = op;
        ++call.count;
        call.arg1 = arg1;
        call.arg2 = arg2;
    }
    ndk::ScopedAStatus answer(int32_t* result) {
        if (how.setResult) *result = how.result;
        return status();
    }
    ndk::ScopedAStatus status() const {
        switch (how.reply) {
            case Reply::kOk:
                return ndk::ScopedAStatus::ok();
            case Reply::kServiceSpecific:
                return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(how.result, "fuzz");
            case Reply::kException:
                return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_ARGUMENT);
            case Reply::kTransactionError:
                break;
        }
        return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
    }
};

struct Service {
    std::shared_ptr<RecordingService> object = ndk::SharedRefBase::make<RecordingService>();
    ndk::SpAIBinder binder = object->asBinder();
    AIBinder_Class_onTransact onTransact =
        ABinderHost_Class_getOnTransact(AIBinder_getClass(binder.get()));
};

Service& service() {
    static Service* s = new Service;  // lives for the process: the fuzzer never exits cleanly
    return *s;
}

// What the request's bytes decode to for `code`, read from a parcel of its own.
struct Decoded {
    bool known = false;
    binder_status_t status = STATUS_OK;  // of the first failing read
    Call call;
};

// The record's framing depends on where it starts, so the request is laid out as the
// dispatch saw it: behind an interface header when it went through the runtime.
Decoded decode(transaction_code_t code, const Bytes& request, AIBinder* headerFor) {
    Decoded d;
    d.known = code >= 1 && code <= 7;
    if (!d.known) return d;
    ScopedParcel parcel(nullptr);
    if (headerFor != nullptr) {
        FUZZ_CHECK(AIBinder_prepareTransaction(headerFor, parcel.getR()) == STATUS_OK);
    } else {
        parcel.reset(AParcel_create());
    }
    const int32_t start = AParcel_getDataPosition(parcel.get());
    FUZZ_CHECK(AParcel_unmarshal(parcel.get(), request.data(), request.size()) == STATUS_OK);
    AParcel_setDataPosition(parcel.get(), start);
    d.call.op = static_cast<int>(code);
    d.call.count = 1;
    binder_status_t& st = d.status;
    switch (code) {
        case 2:
        case 3:
            if ((st = AParcel_readInt32(parcel.get(), &d.call.arg1)) != STATUS_OK) break;
            st = AParcel_readInt32(parcel.get(), &d.call.arg2);
            break;
        case 4:
        case 5:
        case 6:
            if ((st = AParcel_readInt32(parcel.get(), &d.call.arg1)) != STATUS_OK) break;
            if ((st = AParcel_readInt32(parcel.get(), &d.call.arg2)) != STATUS_OK) break;
            st = AParcel_readString(parcel.get(), &d.call.data, ndk::AParcel_stdStringAllocator);
            break;
        case 7: {
            if ((st = AParcel_readInt32(parcel.get(), &d.call.arg1)) != STATUS_OK) break;
            int32_t marker = 0;
            if ((st = AParcel_readInt32(parcel.get(), &marker)) != STATUS_OK) break;
            if (marker == 0) {
                st = STATUS_UNEXPECTED_NULL;
                break;
            }
            st = d.call.info.readFromParcel(parcel.get());
            break;
        }
        default:
            break;
    }
    return d;
}

// Checks a reply that holds an ok status header followed by `check`'s reads, then nothing.
template <typename Check>
void expectOkReply(const AParcel* reply, Check check) {
    AStatus* status = nullptr;
    FUZZ_CHECK(AParcel_readStatusHeader(reply, &status) == STATUS_OK);
    const bool ok = AStatus_isOk(status);
    AStatus_delete(status);
    FUZZ_CHECK(ok);
    check(reply);
    FUZZ_CHECK_MSG(AParcel_getDataPosition(reply) == AParcel_getDataSize(reply),
                   "reply holds %d bytes past its result",
                   AParcel_getDataSize(reply) - AParcel_getDataPosition(reply));
}

void expectEmpty(const AParcel* reply) {
    if (reply != nullptr)
        FUZZ_CHECK_MSG(AParcel_getDataSize(reply) == 0, "reply of %d bytes",
                       AParcel_getDataSize(reply));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quelt_fuzz::Input in(data, size);
    const uint8_t selector = in.u8();
    const uint8_t behaviour = in.u8();
    Behaviour how;
    how.reply = static_cast<Reply>(behaviour & 3);
    how.setResult = (behaviour & 4) == 0;
    how.result = in.i32();
    const size_t pick = selector % (kFreeCode + 1);
    const transaction_code_t code = pick == kFreeCode ? in.u32() : kCodes[pick];
    const bool throughRuntime =
        (behaviour & 8) == 0 && code >= FIRST_CALL_TRANSACTION && code <= LAST_CALL_TRANSACTION;
    const Bytes request = in.rest();

    Service& s = service();
    s.object->how = how;
    s.object->call = Call{};

    binder_status_t status;
    ScopedParcel reply(nullptr);
    if (throughRuntime) {
        AParcel* req = nullptr;
        FUZZ_CHECK(AIBinder_prepareTransaction(s.binder.get(), &req) == STATUS_OK);
        FUZZ_CHECK(AParcel_unmarshal(req, request.data(), request.size()) == STATUS_OK);
        status = AIBinder_transact(s.binder.get(), code, &req, reply.getR(), FLAG_PRIVATE_VENDOR);
        FUZZ_CHECK(req == nullptr);
        FUZZ_CHECK((status == STATUS_OK) == (reply.get() != nullptr));
        if (reply.get() != nullptr) FUZZ_CHECK(AParcel_getDataPosition(reply.get()) == 0);
    } else {
        ScopedParcel req;
        FUZZ_CHECK(AParcel_unmarshal(req.get(), request.data(), request.size()) == STATUS_OK);
        AParcel_setDataPosition(req.get(), 0);
        reply.reset(AParcel_create());
        status = s.onTransact(s.binder.get(), code, req.get(), reply.get());
        AParcel_setDataPosition(reply.get(), 0);
    }
    const Call& got = s.object->call;

    if (code == kVersionCode || code == kHashCode) {
        FUZZ_CHECK(got.count == 0);
        FUZZ_CHECK_MSG(status == STATUS_OK, "status %d", status);
        expectOkReply(reply.get(), [code](const AParcel* r) {
            if (code == kVersionCode) {
                int32_t version = 0;
                FUZZ_CHECK(AParcel_readInt32(r, &version) == STATUS_OK);
                FUZZ_CHECK(version == 2);
            } else {
                std::string hash;
                FUZZ_CHECK(AParcel_readString(r, &hash, ndk::AParcel_stdStringAllocator) ==
                           STATUS_OK);
                FUZZ_CHECK(hash == touch::IQueltTouch::hash);
            }
        });
        return 0;
    }

    const Decoded want = decode(code, request, throughRuntime ? s.binder.get() : nullptr);
    if (!want.known) {
        FUZZ_CHECK(got.count == 0);
        FUZZ_CHECK_MSG(status == STATUS_UNKNOWN_TRANSACTION, "code %u: status %d", code, status);
        expectEmpty(reply.get());
        return 0;
    }
    if (want.status != STATUS_OK) {
        FUZZ_CHECK_MSG(got.count == 0, "code %u: called on a request that does not decode", code);
        FUZZ_CHECK_MSG(status == want.status, "code %u: status %d, failing read gave %d", code,
                       status, want.status);
        expectEmpty(reply.get());
        return 0;
    }

    FUZZ_CHECK_MSG(got.count == 1 && got.op == want.call.op, "code %u: op %d called %d times", code,
                   got.op, got.count);
    FUZZ_CHECK(got.arg1 == want.call.arg1 && got.arg2 == want.call.arg2);
    FUZZ_CHECK(got.data == want.call.data);
    FUZZ_CHECK(same(got.info, want.call.info));

    if (how.reply == Reply::kTransactionError) {
        // Such a status cannot travel in a header: it becomes the transaction's own status.
        FUZZ_CHECK_MSG(status == STATUS_UNKNOWN_TRANSACTION, "status %d", status);
        return 0;
    }
    FUZZ_CHECK_MSG(status == STATUS_OK, "code %u: status %d", code, status);
    if (how.reply != Reply::kOk) {
        AStatus* header = nullptr;
        FUZZ_CHECK(AParcel_readStatusHeader(reply.get(), &header) == STATUS_OK);
        const bool ok = AStatus_isOk(header);
        const binder_exception_t ex = AStatus_getExceptionCode(header);
        const int32_t specific = AStatus_getServiceSpecificError(header);
        AStatus_delete(header);
        FUZZ_CHECK(!ok);
        if (how.reply == Reply::kServiceSpecific) {
            FUZZ_CHECK(ex == EX_SERVICE_SPECIFIC && specific == how.result);
        } else {
            FUZZ_CHECK(ex == EX_ILLEGAL_ARGUMENT);
        }
        FUZZ_CHECK_MSG(AParcel_getDataPosition(reply.get()) == AParcel_getDataSize(reply.get()),
                       "error reply carries a result");
        return 0;
    }
    expectOkReply(reply.get(), [&](const AParcel* r) {
        if (code == 6) return;
        if (code == 3) {
            std::string text;
            FUZZ_CHECK(AParcel_readString(r, &text, ndk::AParcel_stdStringAllocator) == STATUS_OK);
            FUZZ_CHECK(text == (how.setResult ? textResult(how.result) : std::string()));
            return;
        }
        int32_t value = -1;
        FUZZ_CHECK(AParcel_readInt32(r, &value) == STATUS_OK);
        FUZZ_CHECK_MSG(value == (how.setResult ? how.result : 0), "result %d", value);
    });
    return 0;
}

namespace quelt_fuzz {

std::vector<Bytes> seeds() {
    // A well-formed request for every code, built with the parcel's own writers.
    auto seed = [](uint8_t selector, uint8_t behaviour, auto write) {
        Bytes input{selector, behaviour};
        put32(&input, 0x1234);
        append(&input, writtenBy(write));
        return input;
    };
    auto ints = [](AParcel* p) {
        AParcel_writeInt32(p, 3);
        AParcel_writeInt32(p, -4);
    };
    auto withString = [ints](AParcel* p) {
        ints(p);
        AParcel_writeString(p, "payload", 7);
    };
    auto notify = [](AParcel* p) {
        AParcel_writeInt32(p, 9);
        AParcel_writeInt32(p, 1);
        QueltTouchInfo info;
        info.strValue = "info";
        info.longValue = 1LL << 40;
        info.intValue1 = 1;
        info.intValue2 = 2;
        info.intValue3 = 3;
        FUZZ_CHECK(info.writeToParcel(p) == STATUS_OK);
    };
    auto nothing = [](AParcel*) {};

    std::vector<Bytes> out;
    out.push_back(seed(0, 0, nothing));
    out.push_back(seed(1, 0, ints));
    out.push_back(seed(2, 1, ints));
    out.push_back(seed(3, 0, withString));
    out.push_back(seed(4, 2, withString));
    out.push_back(seed(5, 4, withString));
    out.push_back(seed(6, 0, notify));
    out.push_back(seed(6, 8, notify));
    out.push_back(seed(7, 0, nothing));
    out.push_back(seed(8, 0, nothing));
    out.push_back(seed(9, 8, ints));
    return out;
}

}  // namespace quelt_fuzz
