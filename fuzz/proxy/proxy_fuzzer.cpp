// The client proxy against a scripted remote that answers with arbitrary reply bytes.
//
// Input: u8 operation, u8 behaviour, i32 arg1, i32 arg2, u8 length + that many bytes of
// `data` (also the record's string), i32 [remote status], then the reply bytes. The remote
// is a binder of a class of its own with the interface's descriptor; its transaction
// callback checks the request the proxy sent and plays back the reply.
//
// Invariants:
//  - a status that is not ok leaves the caller's result exactly as it was;
//  - the status and result are those that the reply bytes decode to, read separately here
//    (a remote's transaction failure comes back carrying that code);
//  - the request holds exactly the arguments passed; an argument that cannot be written
//    sends nothing;
//  - the version and hash are asked once and then answered without a transaction, unless
//    the answer was the "not fetched" value or not ok, in which case they are asked again.
#include <aidl/vendor/quelt/hardware/touch/BpQueltTouch.h>
#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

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
constexpr transaction_code_t kCodeOf[] = {1, 2, 3, 4, 5, 6, 7, kVersionCode, kHashCode};
constexpr int32_t kIntSentinel = 0x5e171e1;
const char kStringSentinel[] = "\x02sentinel";

// What the remote's transaction failures may be.
constexpr binder_status_t kRemoteFailures[] = {
    STATUS_DEAD_OBJECT,     STATUS_BAD_VALUE, STATUS_UNKNOWN_TRANSACTION, STATUS_FAILED_TRANSACTION,
    STATUS_NOT_ENOUGH_DATA, STATUS_NO_MEMORY, STATUS_UNKNOWN_ERROR,       STATUS_BAD_TYPE};

// The call being made and the remote's script for it.
struct Script {
    transaction_code_t code = 0;
    int32_t arg1 = 0;
    int32_t arg2 = 0;
    std::string data;
    QueltTouchInfo info;
    binder_status_t remoteStatus = STATUS_OK;
    Bytes reply;
    int transactions = 0;
};
Script* script = nullptr;

void expectInt(const AParcel* in, int32_t want) {
    int32_t v = 0;
    FUZZ_CHECK(AParcel_readInt32(in, &v) == STATUS_OK);
    FUZZ_CHECK_MSG(v == want, "request int32 %d, passed %d", v, want);
}

binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    Script& s = *script;
    ++s.transactions;
    FUZZ_CHECK_MSG(code == s.code, "code %u sent for an operation of code %u", code, s.code);
    switch (code) {
        case 2:
        case 3:
            expectInt(in, s.arg1);
            expectInt(in, s.arg2);
            break;
        case 4:
        case 5:
        case 6: {
            expectInt(in, s.arg1);
            expectInt(in, s.arg2);
            std::string data;
            FUZZ_CHECK(AParcel_readString(in, &data, ndk::AParcel_stdStringAllocator) == STATUS_OK);
            FUZZ_CHECK(data == s.data);
            break;
        }
        case 7: {
            expectInt(in, s.arg1);
            expectInt(in, 1);  // the record is always present
            QueltTouchInfo info;
            FUZZ_CHECK(info.readFromParcel(in) == STATUS_OK);
            FUZZ_CHECK(same(info, s.info));
            break;
        }
        default:
            break;
    }
    FUZZ_CHECK_MSG(AParcel_getDataPosition(in) == AParcel_getDataSize(in),
                   "request has %d bytes past its arguments",
                   AParcel_getDataSize(in) - AParcel_getDataPosition(in));
    if (s.remoteStatus != STATUS_OK) return s.remoteStatus;
    return AParcel_unmarshal(out, s.reply.data(), s.reply.size());
}

AIBinder_Class* remoteClass() {
    static AIBinder_Class* c =
        AIBinder_Class_define(touch::IQueltTouch::descriptor, nullptr, nullptr, onTransact);
    return c;
}

// What the proxy must answer, read from the script alone.
struct Expected {
    bool sent = true;
    binder_status_t status = STATUS_OK;  // when `header` is null
    AStatus* header = nullptr;           // the remote's not-ok status as it travels
    int32_t intResult = kIntSentinel;
    std::string stringResult = kStringSentinel;
    ~Expected() { AStatus_delete(header); }
};

void expectFromScript(const Script& s, Expected* e) {
    {
        ScopedParcel scratch;  // are the arguments writable at all?
        binder_status_t w = STATUS_OK;
        if (s.code >= 4 && s.code <= 6)
            w = AParcel_writeString(scratch.get(), s.data.data(),
                                    static_cast<int32_t>(s.data.size()));
        if (s.code == 7) w = s.info.writeToParcel(scratch.get());
        if (w != STATUS_OK) {
            e->sent = false;
            e->status = w;
            return;
        }
    }
    if (s.remoteStatus != STATUS_OK) {
        e->status = s.remoteStatus;
        return;
    }
    ScopedParcel reply;
    FUZZ_CHECK(AParcel_unmarshal(reply.get(), s.reply.data(), s.reply.size()) == STATUS_OK);
    AParcel_setDataPosition(reply.get(), 0);
    AStatus* header = nullptr;
    e->status = AParcel_readStatusHeader(reply.get(), &header);
    if (e->status != STATUS_OK) return;
    if (!AStatus_isOk(header)) {
        e->header = header;
        return;
    }
    AStatus_delete(header);
    if (s.code == 3 || s.code == kHashCode) {
        std::string v;
        e->status = AParcel_readString(reply.get(), &v, ndk::AParcel_stdStringAllocator);
        if (e->status == STATUS_OK) e->stringResult = v;
    } else if (s.code != 6) {
        int32_t v = 0;
        e->status = AParcel_readInt32(reply.get(), &v);
        if (e->status == STATUS_OK) e->intResult = v;
    }
}

void checkStatus(const ndk::ScopedAStatus& got, const Expected& e) {
    if (e.header != nullptr) {
        FUZZ_CHECK(!got.isOk());
        FUZZ_CHECK_MSG(got.getExceptionCode() == AStatus_getExceptionCode(e.header),
                       "exception %d, remote sent %d", got.getExceptionCode(),
                       AStatus_getExceptionCode(e.header));
        FUZZ_CHECK(got.getServiceSpecificError() == AStatus_getServiceSpecificError(e.header));
        FUZZ_CHECK(got.getStatus() == AStatus_getStatus(e.header));
        return;
    }
    if (e.status == STATUS_OK) {
        FUZZ_CHECK_MSG(got.isOk(), "not ok (%d) where the reply decodes", got.getStatus());
        return;
    }
    FUZZ_CHECK(!got.isOk());
    FUZZ_CHECK_MSG(got.getExceptionCode() == EX_TRANSACTION_FAILED && got.getStatus() == e.status,
                   "exception %d status %d, expected status %d", got.getExceptionCode(),
                   got.getStatus(), e.status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quelt_fuzz::Input in(data, size);
    Script s;
    const uint8_t op = in.u8() % 9;
    const uint8_t behaviour = in.u8();
    s.code = kCodeOf[op];
    s.arg1 = in.i32();
    s.arg2 = in.i32();
    const Bytes dataBytes = in.bytes(in.u8());
    s.data.assign(dataBytes.begin(), dataBytes.end());
    s.info.strValue = s.data;
    s.info.longValue =
        static_cast<int64_t>((static_cast<uint64_t>(s.arg1) << 32) ^ static_cast<uint32_t>(s.arg2));
    s.info.intValue1 = s.arg2;
    s.info.intValue2 = ~s.arg1;
    s.info.intValue3 = static_cast<int32_t>(behaviour);
    const int32_t failure = in.i32();
    if ((behaviour & 3) == 3) {
        s.remoteStatus = kRemoteFailures[static_cast<uint32_t>(failure) %
                                         (sizeof kRemoteFailures / sizeof kRemoteFailures[0])];
    }
    s.reply = in.rest();
    script = &s;

    AIBinder* raw = AIBinder_new(remoteClass(), nullptr);
    FUZZ_CHECK(raw != nullptr);
    const ndk::SpAIBinder binder(raw);
    std::shared_ptr<touch::IQueltTouch> proxy =
        ndk::SharedRefBase::make<touch::BpQueltTouch>(binder);

    Expected e;
    expectFromScript(s, &e);
    const bool meta = s.code == kVersionCode || s.code == kHashCode;
    const int calls = meta ? 2 : 1;
    bool cached = false;
    for (int i = 0; i < calls; ++i) {
        const int before = s.transactions;
        int32_t number = kIntSentinel;
        std::string text = kStringSentinel;
        ndk::ScopedAStatus st;
        switch (s.code) {
            case 1:
                st = proxy->initialize(&number);
                break;
            case 2:
                st = proxy->isTouchNodeSupport(s.arg1, s.arg2, &number);
                break;
            case 3:
                st = proxy->touchReadNodeFile(s.arg1, s.arg2, &text);
                break;
            case 4:
                st = proxy->touchWriteNodeFile(s.arg1, s.arg2, s.data, &number);
                break;
            case 5:
                st = proxy->touchWriteBtInfo(s.arg1, s.arg2, s.data, &number);
                break;
            case 6:
                st = proxy->touchWriteNodeFileOneWay(s.arg1, s.arg2, s.data);
                break;
            case 7:
                st = proxy->touchNotifyClient(s.arg1, s.info, &number);
                break;
            case kVersionCode:
                st = proxy->getInterfaceVersion(&number);
                break;
            default:
                st = proxy->getInterfaceHash(&text);
                break;
        }
        const int sent = s.transactions - before;

        if (!st.isOk()) {
            FUZZ_CHECK_MSG(number == kIntSentinel, "result %d written on a failed call", number);
            FUZZ_CHECK_MSG(text == kStringSentinel, "result written on a failed call");
        }
        if (cached) {
            // The first answer filled the cache: no transaction, the same value, ok.
            FUZZ_CHECK(sent == 0 && st.isOk());
        } else {
            FUZZ_CHECK_MSG(sent == (e.sent ? 1 : 0), "%d transactions sent", sent);
            checkStatus(st, e);
            if (st.isOk()) {
                FUZZ_CHECK_MSG(number == e.intResult, "result %d, reply holds %d", number,
                               e.intResult);
                FUZZ_CHECK(text == e.stringResult);
            }
        }
        if (st.isOk() && cached) {
            FUZZ_CHECK(number == e.intResult && text == e.stringResult);
        }
        if (s.code == kVersionCode) cached = st.isOk() && number != -1;
        if (s.code == kHashCode) cached = st.isOk() && text != "-1";
    }
    proxy.reset();
    script = nullptr;
    return 0;
}

namespace quelt_fuzz {

std::vector<Bytes> seeds() {
    // For each operation, a reply as a service would write it: an ok header and its result,
    // and a not-ok header alone.
    auto seed = [](uint8_t op, uint8_t behaviour, auto write) {
        Bytes input{op, behaviour};
        put32(&input, 11);
        put32(&input, static_cast<uint32_t>(-12));
        input.push_back(4);
        for (char c : std::string("text")) input.push_back(static_cast<uint8_t>(c));
        put32(&input, 0);
        append(&input, writtenBy(write));
        return input;
    };
    auto ok = [](AParcel* p) {
        AStatus* st = AStatus_newOk();
        AParcel_writeStatusHeader(p, st);
        AStatus_delete(st);
    };
    auto okInt = [ok](int32_t v) {
        return [ok, v](AParcel* p) {
            ok(p);
            AParcel_writeInt32(p, v);
        };
    };
    auto okString = [ok](const char* v) {
        return [ok, v](AParcel* p) {
            ok(p);
            AParcel_writeString(p, v, static_cast<int32_t>(std::string(v).size()));
        };
    };
    auto specific = [](AParcel* p) {
        AStatus* st = AStatus_fromServiceSpecificErrorWithMessage(7, "no such node");
        AParcel_writeStatusHeader(p, st);
        AStatus_delete(st);
    };
    auto nothing = [](AParcel*) {};

    std::vector<Bytes> out;
    for (uint8_t op : {0, 1, 3, 4, 6}) out.push_back(seed(op, 0, okInt(42)));
    out.push_back(seed(2, 0, okString("node contents")));
    out.push_back(seed(5, 0, ok));
    out.push_back(seed(7, 0, okInt(2)));
    out.push_back(seed(7, 0, okInt(-1)));
    out.push_back(seed(8, 0, okString(touch::IQueltTouch::hash.c_str())));
    out.push_back(seed(8, 0, okString("-1")));
    out.push_back(seed(8, 0, okString("")));
    out.push_back(seed(3, 0, specific));
    out.push_back(seed(1, 3, nothing));
    return out;
}

}  // namespace quelt_fuzz
