/*
 * Plays both ends of the binder calls that the touch tests make, and builds or reads the parcels
 * that pass between them. On the service side, each interface method goes through one recording
 * function, which logs the call and then runs the current responder. On the remote side, class
 * callbacks find a script through the binder's user data, check the request against the next
 * exchange and run its reply. That script is shared by the fixture and its binder and guarded by a
 * mutex, so a binder that outlives the fixture can still use it. Exchanges and responders must be
 * set before the call they are meant for.
 */
#include "touch_test_support.h"

#include <android/binder_interface_utils.h>
#include <android/binder_parcel_utils.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

namespace touch_test {

// ---- parcels ----

ParcelBuilder::ParcelBuilder() : parcel_(AParcel_create()) {}

// A failed write is recorded as a test failure but does not stop the chain, so the bytes after it
// may be misplaced.
ParcelBuilder& ParcelBuilder::i32(int32_t value) {
    EXPECT_EQ(AParcel_writeInt32(parcel_.get(), value), STATUS_OK);
    return *this;
}

ParcelBuilder& ParcelBuilder::i64(int64_t value) {
    EXPECT_EQ(AParcel_writeInt64(parcel_.get(), value), STATUS_OK);
    return *this;
}

ParcelBuilder& ParcelBuilder::str(const std::string& value) {
    // The length is passed explicitly, so an empty string is written as a string of length 0,
    // unlike the null string below.
    EXPECT_EQ(AParcel_writeString(parcel_.get(), value.data(), static_cast<int32_t>(value.size())),
              STATUS_OK);
    return *this;
}

ParcelBuilder& ParcelBuilder::nullStr() {
    // A null pointer with length -1 is how the parcel API writes a null string.
    EXPECT_EQ(AParcel_writeString(parcel_.get(), nullptr, -1), STATUS_OK);
    return *this;
}

ParcelBuilder& ParcelBuilder::statusHeader(const ndk::ScopedAStatus& status) {
    EXPECT_EQ(AParcel_writeStatusHeader(parcel_.get(), status.get()), STATUS_OK);
    return *this;
}

Bytes ParcelBuilder::bytes() const {
    return parcelBytes(parcel_.get());
}

// Call this last: the parcel is moved out, and the builder has none left to write to. Writing left
// the position at the end, so without the rewind a reader would find nothing.
ndk::ScopedAParcel ParcelBuilder::take() {
    EXPECT_EQ(AParcel_setDataPosition(parcel_.get(), 0), STATUS_OK);
    return std::move(parcel_);
}

// Works on its own copy, so the caller's bytes stay as they were. An offset with fewer than four
// bytes after it makes at() throw.
Bytes patchInt32(Bytes bytes, size_t offset, int32_t value) {
    const auto u = static_cast<uint32_t>(value);
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01. Shifting the unsigned copy also
    // gives negative values their two's complement bytes, so -1 becomes FF FF FF FF.
    for (size_t i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<uint8_t>(u >> (8 * i));
    return bytes;
}

Bytes recordBytes(const QueltTouchInfo& info) {
    ParcelBuilder record;
    // The leading 0 holds the place of the size, which is known only once the string has been
    // written.
    record.i32(0)
        .str(info.strValue)
        .i64(info.longValue)
        .i32(info.intValue1)
        .i32(info.intValue2)
        .i32(info.intValue3);
    const Bytes bytes = record.bytes();
    // The size counts its own four bytes too. Everything except the string takes 4 + 8 + 3 * 4 =
    // 24 bytes, and the string's encoded length is added to that.
    return patchInt32(bytes, 0, static_cast<int32_t>(bytes.size()));
}

std::string describe(const ndk::ScopedAStatus& status) {
    return status.getDescription();
}

ReplyReader::ReplyReader(const Bytes& reply) : parcel_(parcelFromBytes(reply)) {}

// Takes ownership and does not rewind, so reading starts at the parcel's current position.
ReplyReader::ReplyReader(ndk::ScopedAParcel reply) : parcel_(std::move(reply)) {}

// Call this before reading a result, because the header comes first in the reply. The status is
// allocated by the read, and the returned handle frees it.
ndk::ScopedAStatus ReplyReader::status() {
    AStatus* status = nullptr;
    EXPECT_EQ(AParcel_readStatusHeader(parcel_.get(), &status), STATUS_OK);
    return ndk::ScopedAStatus(status);
}

int32_t ReplyReader::i32() {
    int32_t value = 0;
    EXPECT_EQ(AParcel_readInt32(parcel_.get(), &value), STATUS_OK);
    return value;
}

std::string ReplyReader::str() {
    std::string value;
    // A null string fails this read, since a plain std::string cannot represent one.
    EXPECT_EQ(ndk::AParcel_readData(parcel_.get(), &value), STATUS_OK);
    return value;
}

// True once everything has been consumed, which lets a test show that a reply carries nothing
// extra.
bool ReplyReader::atEnd() const {
    return AParcel_getDataPosition(parcel_.get()) == AParcel_getDataSize(parcel_.get());
}

// ---- a recording service ----

Responder answerOk() {
    return [](const Call&, int32_t*, std::string*) { return ndk::ScopedAStatus::ok(); };
}

Responder answerWith(int32_t i, std::string s) {
    return answerStatus([] { return ndk::ScopedAStatus::ok(); }, i, std::move(s));
}

// Takes a function rather than a status because a status handle can only be moved, while a
// responder is copied and may run many times. Each call gets a fresh status.
Responder answerStatus(std::function<ndk::ScopedAStatus()> make, int32_t i, std::string s) {
    return [make = std::move(make), i, s = std::move(s)](const Call&, int32_t* intResult,
                                                         std::string* strResult) {
        // A one-way operation passes null for both results and the others for one, so each pointer
        // is checked. answerWith(6) on touchReadNodeFile skips the 6 and stores the empty string.
        if (intResult != nullptr) *intResult = i;
        if (strResult != nullptr) *strResult = s;
        return make();
    };
}

RecordingService::~RecordingService() {
    // Runs on whichever thread drops the last reference; the watched flag must outlive the
    // service.
    if (destroyed_ != nullptr) destroyed_->store(true);
}

void RecordingService::respondWith(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Applies to calls that have not yet copied their responder; one already past that point
    // finishes with the old one.
    responder_ = std::move(responder);
}

std::vector<Call> RecordingService::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so a test can examine it while other threads keep adding calls.
    return calls_;
}

size_t RecordingService::callCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
}

ndk::ScopedAStatus RecordingService::record(Call call, int32_t* intResult, std::string* strResult) {
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Logged before the responder runs, so a responder that asks for callCount() finds its own
        // call included. It is copied, not moved, because the responder still needs it.
        calls_.push_back(call);
        // The copy lives in this frame, so respondWith can replace the member meanwhile without
        // disturbing the running responder.
        responder = responder_;
    }
    // Outside the lock: a responder may block, or drop the last references to this object.
    return responder(call, intResult, strResult);
}

ndk::ScopedAStatus RecordingService::initialize(int32_t* result) {
    return record({"initialize"}, result, nullptr);
}

ndk::ScopedAStatus RecordingService::isTouchNodeSupport(int32_t arg1, int32_t arg2,
                                                        int32_t* result) {
    return record({"isTouchNodeSupport", arg1, arg2}, result, nullptr);
}

ndk::ScopedAStatus RecordingService::touchReadNodeFile(int32_t arg1, int32_t arg2,
                                                       std::string* result) {
    return record({"touchReadNodeFile", arg1, arg2}, nullptr, result);
}

ndk::ScopedAStatus RecordingService::touchWriteNodeFile(int32_t arg1, int32_t arg2,
                                                        const std::string& data, int32_t* result) {
    return record({"touchWriteNodeFile", arg1, arg2, data}, result, nullptr);
}

ndk::ScopedAStatus RecordingService::touchWriteBtInfo(int32_t arg1, int32_t arg2,
                                                      const std::string& data, int32_t* result) {
    return record({"touchWriteBtInfo", arg1, arg2, data}, result, nullptr);
}

ndk::ScopedAStatus RecordingService::touchWriteNodeFileOneWay(int32_t arg1, int32_t arg2,
                                                              const std::string& data) {
    return record({"touchWriteNodeFileOneWay", arg1, arg2, data}, nullptr, nullptr);
}

ndk::ScopedAStatus RecordingService::touchNotifyClient(int32_t arg1, const QueltTouchInfo& info,
                                                       int32_t* result) {
    // The operation has no second integer and no string, so those fields are recorded as 0 and
    // empty.
    return record({"touchNotifyClient", arg1, 0, {}, info}, result, nullptr);
}

// ---- a scripted remote ----

namespace reply {

ReplyScript okInt(int32_t value) {
    return [value](AParcel* out) {
        // The header must come before the value, and a failed write becomes the transaction's own
        // status.
        const binder_status_t status =
            AParcel_writeStatusHeader(out, ndk::ScopedAStatus::ok().get());
        return status != STATUS_OK ? status : AParcel_writeInt32(out, value);
    };
}

ReplyScript okString(const std::string& value) {
    return [value](AParcel* out) {
        const binder_status_t status =
            AParcel_writeStatusHeader(out, ndk::ScopedAStatus::ok().get());
        return status != STATUS_OK ? status : ndk::AParcel_writeData(out, value);
    };
}

ReplyScript okHeaderOnly() {
    return
        [](AParcel* out) { return AParcel_writeStatusHeader(out, ndk::ScopedAStatus::ok().get()); };
}

ReplyScript status(std::function<ndk::ScopedAStatus()> make) {
    return [make = std::move(make)](AParcel* out) {
        // The temporary status lives until the end of this statement, so the borrowed pointer
        // stays valid during the write.
        return AParcel_writeStatusHeader(out, make().get());
    };
}

ReplyScript raw(Bytes bytes) {
    // No status header is added: bytes meant to be read as a normal reply must include one.
    return [bytes = std::move(bytes)](AParcel* out) {
        return AParcel_unmarshal(out, bytes.data(), bytes.size());
    };
}

ReplyScript fail(binder_status_t code) {
    return [code](AParcel*) { return code; };
}

}  // namespace reply

// Kept apart from the fixture because the binder can outlive it. The mutex guards all the other
// fields.
struct ScriptedRemote::State {
    std::mutex mutex;
    std::deque<Exchange> expected;
    std::optional<Exchange> always;
    std::function<binder_status_t(int, const char**, uint32_t)> dump;
    int transactions = 0;
};

namespace {

binder_status_t scriptedOnTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                   AParcel* out) {
    // The user data is a heap-allocated shared pointer, not the state itself, so the binder owns a
    // share of its own.
    auto* holder =
        static_cast<std::shared_ptr<ScriptedRemote::State>*>(AIBinder_getUserData(binder));
    if (holder == nullptr) {
        ADD_FAILURE() << "scripted remote without state";
        return STATUS_INVALID_OPERATION;
    }
    ScriptedRemote::State& state = **holder;
    ScriptedRemote::Exchange exchange;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Counted before matching, so unexpected transactions are included.
        ++state.transactions;
        if (!state.expected.empty()) {
            // A queued exchange takes precedence and is used up. The standing answer below is
            // copied, so it can serve again.
            exchange = std::move(state.expected.front());
            state.expected.pop_front();
        } else if (state.always.has_value()) {
            exchange = *state.always;
        } else {
            ADD_FAILURE() << "unexpected transaction with code " << code;
            return STATUS_INVALID_OPERATION;
        }
    }
    // A mismatch is recorded, but the reply is still played, so the caller's code runs on to its
    // end.
    EXPECT_EQ(code, exchange.code);
    // On entry the position is already past the interface header, so only the arguments are
    // compared.
    EXPECT_EQ(parcelBytes(in, static_cast<size_t>(AParcel_getDataPosition(in))), exchange.request)
        << "request of code " << code;
    // Runs after the lock is released: a reply that calls back into the fixture would otherwise
    // deadlock on the mutex.
    return exchange.reply(out);
}

binder_status_t scriptedOnDump(AIBinder* binder, int fd, const char** args, uint32_t count) {
    auto* holder =
        static_cast<std::shared_ptr<ScriptedRemote::State>*>(AIBinder_getUserData(binder));
    std::function<binder_status_t(int, const char**, uint32_t)> dump;
    {
        std::lock_guard<std::mutex> lock((*holder)->mutex);
        // Copied under the lock and run outside it, as with replies.
        dump = (*holder)->dump;
    }
    return dump ? dump(fd, args, count) : STATUS_OK;
}

void* scriptedOnCreate(void* args) {
    // Whatever pointer AIBinder_new was given becomes the user data.
    return args;
}

void scriptedOnDestroy(void* userData) {
    // Releases the binder's share; the state itself goes when the fixture's share is gone too.
    delete static_cast<std::shared_ptr<ScriptedRemote::State>*>(userData);
}

// One class per descriptor for the life of the process, as the runtime never frees classes.
const AIBinder_Class* scriptedClass(const char* descriptor) {
    static std::mutex mutex;
    static std::map<std::string, const AIBinder_Class*> classes;
    std::lock_guard<std::mutex> lock(mutex);
    // A new descriptor inserts a null entry, and assigning through this reference fills it. Two
    // remotes with the same descriptor share a class but keep separate states.
    const AIBinder_Class*& clazz = classes[descriptor];
    if (clazz == nullptr) {
        AIBinder_Class* defined = AIBinder_Class_define(descriptor, scriptedOnCreate,
                                                        scriptedOnDestroy, scriptedOnTransact);
        // The dump callback has to be set before any binder of the class is created.
        AIBinder_Class_setOnDump(defined, scriptedOnDump);
        clazz = defined;
    }
    return clazz;
}

}  // namespace

ScriptedRemote::ScriptedRemote(const char* descriptor) : state_(std::make_shared<State>()) {
    // The new shared pointer passes to the binder, whose destroy callback deletes it. set() adopts
    // the reference that AIBinder_new returns.
    binder_.set(AIBinder_new(scriptedClass(descriptor), new std::shared_ptr<State>(state_)));
    EXPECT_NE(binder_.get(), nullptr);
}

ScriptedRemote::~ScriptedRemote() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Exchanges that were queued but never used fail the test; a standing answer that was never
    // used does not.
    EXPECT_TRUE(state_->expected.empty())
        << state_->expected.size() << " expected transactions never came";
}

void ScriptedRemote::expect(Exchange exchange, int times) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Each repetition is a separate entry: times = 3 needs three transactions, and 0 queues
    // nothing.
    for (int i = 0; i < times; ++i) state_->expected.push_back(exchange);
}

void ScriptedRemote::answerAlways(Exchange exchange) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->always = std::move(exchange);
}

void ScriptedRemote::onDump(std::function<binder_status_t(int, const char**, uint32_t)> dump) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->dump = std::move(dump);
}

int ScriptedRemote::transactions() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->transactions;
}

std::shared_ptr<IQueltTouch> ScriptedRemote::proxy() const {
    return IQueltTouch::fromBinder(binder_);
}

namespace {

binder_status_t neverCalled(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    ADD_FAILURE() << "transaction reached a bare test binder";
    return STATUS_INVALID_OPERATION;
}

void* emptyInterfaceOnCreate(void*) {
    // The record's object pointer stays null; the class's destroy callback frees the record.
    return new ndk::ICInterface::ICInterfaceData{};
}

}  // namespace

ndk::SpAIBinder newBinderWithoutUserData() {
    // Defined once, on the first call, and reused for later binders.
    static const AIBinder_Class* clazz =
        AIBinder_Class_define("touch.test.NoUserData", nullptr, nullptr, neverCalled);
    return ndk::SpAIBinder(AIBinder_new(clazz, nullptr));
}

ndk::SpAIBinder newBinderWithEmptyInterface() {
    static const AIBinder_Class* clazz =
        AIBinder_Class_define("touch.test.EmptyInterface", emptyInterfaceOnCreate,
                              ndk::ICInterface::ICInterfaceData::onDestroy, neverCalled);
    return ndk::SpAIBinder(AIBinder_new(clazz, nullptr));
}

// The service exists only to reach the library's class. It is destroyed on return, but the
// function pointer stays usable because it belongs to the class, not to the object.
AIBinder_Class_onTransact touchOnTransact() {
    const auto service = ndk::SharedRefBase::make<RecordingService>();
    const ndk::SpAIBinder binder = service->asBinder();
    return ABinderHost_Class_getOnTransact(AIBinder_getClass(binder.get()));
}

}  // namespace touch_test
