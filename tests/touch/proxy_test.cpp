// BpQueltTouch against a scripted remote: the exact request of each operation, how replies
// and failures come back, and the version and hash caches.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "touch_test_support.h"

namespace touch_test {
namespace {

// Both sentinels differ from every scripted answer, so finding them after a call shows that the
// output was not written.
constexpr int32_t kUntouchedInt = 0x5A5A5A5A;
const char* const kUntouchedString = "untouched";

// Says which of the two outputs an operation fills. It also selects the reply that okReply builds
// and the outputs the tests expect to stay untouched.
enum class ResultKind { kInt, kString, kNone };

// One operation called through a proxy, and what it must send.
struct Operation {
    const char* name;
    transaction_code_t code;
    // The argument bytes in the order they are sent, built by hand so that they do not depend on
    // the proxy's own writing code.
    Bytes request;
    ResultKind result;
    // Every callable takes both output pointers, so one loop can drive all operations; each uses
    // the pointer that fits its result kind and ignores the other.
    std::function<ndk::ScopedAStatus(IQueltTouch&, int32_t*, std::string*)> invoke;
};

// The fields all differ, two are negative and longValue does not fit in 32 bits, so a swapped or
// truncated field changes the bytes.
QueltTouchInfo notifyInfo() {
    QueltTouchInfo info;
    info.strValue = "swipe";
    info.longValue = -(1LL << 50);
    info.intValue1 = 100;
    info.intValue2 = 200;
    info.intValue3 = -300;
    return info;
}

// The table that most proxy tests loop over. A new interface operation needs a row here to be
// covered by them, with its transaction code, its request and its result kind.
std::vector<Operation> operations() {
    // The 1 after the argument 21 is not passed by the caller: the binder NDK writes it ahead of a
    // parcelable to mark it as not null. The record's own bytes follow it.
    Bytes notify = ParcelBuilder().i32(21).i32(1).bytes();
    const Bytes record = recordBytes(notifyInfo());
    notify.insert(notify.end(), record.begin(), record.end());
    return {
        {"initialize",
         1,
         {},
         ResultKind::kInt,
         [](IQueltTouch& t, int32_t* i, std::string*) { return t.initialize(i); }},
        {"isTouchNodeSupport", 2, ParcelBuilder().i32(3).i32(-4).bytes(), ResultKind::kInt,
         [](IQueltTouch& t, int32_t* i, std::string*) { return t.isTouchNodeSupport(3, -4, i); }},
        {"touchReadNodeFile", 3, ParcelBuilder().i32(INT32_MIN).i32(INT32_MAX).bytes(),
         ResultKind::kString,
         [](IQueltTouch& t, int32_t*, std::string* s) {
             // The two ends of the 32-bit range show that neither argument is narrowed or changed
             // in sign.
             return t.touchReadNodeFile(INT32_MIN, INT32_MAX, s);
         }},
        {"touchWriteNodeFile", 4, ParcelBuilder().i32(5).i32(6).str("1 2 3").bytes(),
         ResultKind::kInt,
         [](IQueltTouch& t, int32_t* i, std::string*) {
             return t.touchWriteNodeFile(5, 6, "1 2 3", i);
         }},
        // An empty string is sent as such, not as a null string.
        {"touchWriteBtInfo", 5, ParcelBuilder().i32(7).i32(8).str("").bytes(), ResultKind::kInt,
         [](IQueltTouch& t, int32_t* i, std::string*) { return t.touchWriteBtInfo(7, 8, "", i); }},
        {"touchWriteNodeFileOneWay", 6, ParcelBuilder().i32(9).i32(10).str("\xc3\xa9").bytes(),
         ResultKind::kNone,
         [](IQueltTouch& t, int32_t*, std::string*) {
             // The two bytes are one non-ASCII character in UTF-8. A length counted in characters
             // instead of bytes would alter the request.
             return t.touchWriteNodeFileOneWay(9, 10, "\xc3\xa9");
         }},
        {"touchNotifyClient", 7, notify, ResultKind::kInt,
         [](IQueltTouch& t, int32_t* i, std::string*) {
             // A second call of notifyInfo() yields the same values as the record placed in the
             // expected request above.
             return t.touchNotifyClient(21, notifyInfo(), i);
         }},
        {"getInterfaceVersion",
         0xFFFFFF,
         {},
         ResultKind::kInt,
         [](IQueltTouch& t, int32_t* i, std::string*) { return t.getInterfaceVersion(i); }},
        {"getInterfaceHash",
         0xFFFFFE,
         {},
         ResultKind::kString,
         [](IQueltTouch& t, int32_t*, std::string* s) { return t.getInterfaceHash(s); }},
    };
}

// Gives the successful reply that suits a result kind. The values -77 and "answer" are repeated in
// the expectations of the first test, so both places must change together.
ReplyScript okReply(ResultKind kind) {
    switch (kind) {
        case ResultKind::kInt:
            return reply::okInt(-77);
        case ResultKind::kString:
            return reply::okString("answer");
        case ResultKind::kNone:
            // With no result to send, the reply is the status header alone, returned below the
            // switch.
            break;
    }
    return reply::okHeaderOnly();
}

// Declared anew for each operation, so both outputs start from their sentinels.
struct Results {
    int32_t i = kUntouchedInt;
    std::string s = kUntouchedString;
};

TEST(Proxy, SendsTheExactRequestOfEachOperationAndReadsItsResult) {
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        // A remote per operation keeps the transaction count and the script separate, so the count
        // below is exactly one.
        ScriptedRemote remote;
        remote.expect({op.code, op.request, okReply(op.result)});
        const std::shared_ptr<IQueltTouch> proxy = remote.proxy();
        // A fatal check, because the proxy is dereferenced next.
        ASSERT_NE(proxy, nullptr);

        Results r;
        const ndk::ScopedAStatus status = op.invoke(*proxy, &r.i, &r.s);
        EXPECT_TRUE(status.isOk()) << describe(status);
        // Both outputs are checked for every operation: the one matching its kind must hold the
        // scripted answer and the other its sentinel. For the one-way operation both keep their
        // sentinels.
        EXPECT_EQ(r.i, op.result == ResultKind::kInt ? -77 : kUntouchedInt);
        EXPECT_EQ(r.s, op.result == ResultKind::kString ? "answer" : kUntouchedString);
        EXPECT_EQ(remote.transactions(), 1);
    }
}

// Each operation first fails with service error 5 and then succeeds on the same proxy. For the
// version and hash queries this shows that a failed answer does not fill the cache.
TEST(Proxy, AServiceErrorIsReturnedAsReadAndLeavesResultAndCachesAlone) {
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        ScriptedRemote remote;
        remote.expect({op.code, op.request, reply::status([] {
                           return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(
                               5, "no node");
                       })});
        // The next query finds the cache unfilled and asks again.
        remote.expect({op.code, op.request, okReply(op.result)});
        const std::shared_ptr<IQueltTouch> proxy = remote.proxy();

        Results r;
        const ndk::ScopedAStatus failed = op.invoke(*proxy, &r.i, &r.s);
        EXPECT_EQ(failed.getExceptionCode(), EX_SERVICE_SPECIFIC);
        EXPECT_EQ(failed.getServiceSpecificError(), 5);
        EXPECT_STREQ(failed.getMessage(), "no node");
        EXPECT_EQ(r.i, kUntouchedInt);
        EXPECT_EQ(r.s, kUntouchedString);

        EXPECT_TRUE(op.invoke(*proxy, &r.i, &r.s).isOk());
        // Two calls must make two transactions. A cache filled by the failure would have answered
        // the second call locally and left the count at one.
        EXPECT_EQ(remote.transactions(), 2);
    }
}

// Runs every failure against every operation it applies to. The proxy must report a transaction
// failure that carries the exact binder code, whether the transaction itself failed or its reply
// could not be read.
TEST(Proxy, PlatformFailuresComeBackAsAStatusCarryingTheCode) {
    struct Failure {
        const char* name;
        ReplyScript reply;
        binder_status_t expected;
        // Set where the reply lacks only the result. To an operation without a result that reply
        // is complete, so the loop skips the pair.
        bool needsResult;
    };
    const std::vector<Failure> failures = {
        // A service that does not know the code; no default implementation steps in.
        {"unknown transaction", reply::fail(STATUS_UNKNOWN_TRANSACTION), STATUS_UNKNOWN_TRANSACTION,
         false},
        {"dead object", reply::fail(STATUS_DEAD_OBJECT), STATUS_DEAD_OBJECT, false},
        {"no status header", reply::raw({}), STATUS_NOT_ENOUGH_DATA, false},
        {"malformed status header", reply::raw({1, 2}), STATUS_NOT_ENOUGH_DATA, false},
        {"missing result", reply::okHeaderOnly(), STATUS_NOT_ENOUGH_DATA, true},
    };
    for (const Failure& f : failures) {
        for (const Operation& op : operations()) {
            if (f.needsResult && op.result == ResultKind::kNone) continue;
            SCOPED_TRACE(std::string(f.name) + ", " + op.name);
            ScriptedRemote remote;
            // The script is good for two calls because the operation is invoked again below to
            // show that the failure was not cached.
            remote.expect({op.code, op.request, f.reply}, 2);
            const std::shared_ptr<IQueltTouch> proxy = remote.proxy();

            Results r;
            const ndk::ScopedAStatus status = op.invoke(*proxy, &r.i, &r.s);
            EXPECT_EQ(status.getExceptionCode(), EX_TRANSACTION_FAILED) << describe(status);
            EXPECT_EQ(status.getStatus(), f.expected) << describe(status);
            EXPECT_EQ(r.i, kUntouchedInt);
            EXPECT_EQ(r.s, kUntouchedString);
            // Nothing is cached either: the same failure again.
            EXPECT_EQ(op.invoke(*proxy, &r.i, &r.s).getStatus(), f.expected);
        }
    }
}

TEST(Proxy, ARefusedArgumentWriteSendsNothing) {
    // The byte 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is an ordinary "(" and cannot
    // continue it.
    const std::string invalidUtf8 = "\xc3\x28";
    // Here the bad text sits inside the record, so the refusal has to travel from the record's own
    // write out through the proxy call.
    QueltTouchInfo invalidInfo = notifyInfo();
    invalidInfo.strValue = invalidUtf8;
    // Only the four operations that send text are listed. The callables hold references to the two
    // invalid values above, which must outlive them.
    const std::vector<
        std::pair<const char*, std::function<ndk::ScopedAStatus(IQueltTouch&, int32_t*)>>>
        calls = {
            {"touchWriteNodeFile",
             [&](IQueltTouch& t, int32_t* i) {
                 return t.touchWriteNodeFile(1, 2, invalidUtf8, i);
             }},
            {"touchWriteBtInfo",
             [&](IQueltTouch& t, int32_t* i) { return t.touchWriteBtInfo(1, 2, invalidUtf8, i); }},
            {"touchWriteNodeFileOneWay",
             [&](IQueltTouch& t, int32_t*) {
                 return t.touchWriteNodeFileOneWay(1, 2, invalidUtf8);
             }},
            {"touchNotifyClient",
             [&](IQueltTouch& t, int32_t* i) { return t.touchNotifyClient(1, invalidInfo, i); }},
        };
    // Nothing is scripted on this remote. All four calls share it, and the count at the end shows
    // that none got as far as a transaction.
    ScriptedRemote remote;
    const std::shared_ptr<IQueltTouch> proxy = remote.proxy();
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        int32_t result = kUntouchedInt;
        const ndk::ScopedAStatus status = call(*proxy, &result);
        EXPECT_EQ(status.getStatus(), STATUS_BAD_VALUE) << describe(status);
        EXPECT_EQ(result, kUntouchedInt);
    }
    EXPECT_EQ(remote.transactions(), 0);
}

// A proxy over an empty binder handle can be built and queried. Every operation, the version and
// hash queries included, returns the null code and leaves its outputs alone.
TEST(Proxy, AProxyWithoutABinderReportsThePlatformsCode) {
    const auto proxy = ndk::SharedRefBase::make<BpQueltTouch>(ndk::SpAIBinder());
    EXPECT_EQ(proxy->asBinder().get(), nullptr);
    EXPECT_FALSE(proxy->isRemote());
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        Results r;
        EXPECT_EQ(op.invoke(*proxy, &r.i, &r.s).getStatus(), STATUS_UNEXPECTED_NULL);
        EXPECT_EQ(r.i, kUntouchedInt);
        EXPECT_EQ(r.s, kUntouchedString);
    }
}

TEST(ProxyCache, VersionAndHashAreAskedOnceThenAnsweredLocally) {
    ScriptedRemote remote;
    remote.expect({0xFFFFFF, {}, reply::okInt(2)});
    remote.expect({0xFFFFFE, {}, reply::okString("abc123")});
    const std::shared_ptr<IQueltTouch> proxy = remote.proxy();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The start values here and for the hash differ from the answers, so a cached reply must
        // write the output just as a fresh one does.
        int32_t version = -5;
        const ndk::ScopedAStatus versionStatus = proxy->getInterfaceVersion(&version);
        EXPECT_TRUE(versionStatus.isOk());
        EXPECT_EQ(version, 2);
        std::string hash = "stale";
        const ndk::ScopedAStatus hashStatus = proxy->getInterfaceHash(&hash);
        EXPECT_TRUE(hashStatus.isOk());
        EXPECT_EQ(hash, "abc123");
        // Checked inside the loop: the first round makes both transactions, and the two later
        // rounds must not add any.
        EXPECT_EQ(remote.transactions(), 2);
    }

    // Caches belong to one proxy: a new one asks again.
    remote.expect({0xFFFFFF, {}, reply::okInt(3)});
    int32_t version = 0;
    // Each call of remote.proxy() yields a fresh proxy with unfilled caches, hence the third
    // transaction and the new answer 3.
    EXPECT_TRUE(remote.proxy()->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 3);
    EXPECT_EQ(remote.transactions(), 3);
}

// The values -1 and "-1" are what an unfilled cache holds, so a remote answering with them leaves
// the cache looking unfilled and is asked every time. An empty hash is a different value and
// counts as an answer.
TEST(ProxyCache, SentinelAnswersAreAskedAgainAndAnEmptyHashIsKept) {
    ScriptedRemote remote;
    remote.expect({0xFFFFFF, {}, reply::okInt(-1)}, 3);
    remote.expect({0xFFFFFE, {}, reply::okString("-1")}, 3);
    remote.expect({0xFFFFFE, {}, reply::okString("")});
    const std::shared_ptr<IQueltTouch> proxy = remote.proxy();
    for (int i = 0; i < 3; ++i) {
        int32_t version = 0;
        EXPECT_TRUE(proxy->getInterfaceVersion(&version).isOk());
        EXPECT_EQ(version, -1);
    }
    for (int i = 0; i < 3; ++i) {
        std::string hash;
        EXPECT_TRUE(proxy->getInterfaceHash(&hash).isOk());
        EXPECT_EQ(hash, "-1");
    }
    // Three version queries and three hash queries, each one sent to the remote.
    EXPECT_EQ(remote.transactions(), 6);
    for (int i = 0; i < 3; ++i) {
        // The nonempty start value makes it visible that the empty answer is written.
        std::string hash = "x";
        EXPECT_TRUE(proxy->getInterfaceHash(&hash).isOk());
        EXPECT_EQ(hash, "");
    }
    // Only the first of the three queries reached the remote, which takes the count from 6 to 7.
    EXPECT_EQ(remote.transactions(), 7);
}

// Holds the first hash query inside its transaction while a second thread asks too. Only one
// transaction is scripted, so the second query has to end up with the first one's answer.
TEST(ProxyCache, ConcurrentFirstHashQueriesSendOneTransaction) {
    ScriptedRemote remote;
    std::mutex mutex;
    std::condition_variable changed;
    bool inTransaction = false;
    bool release = false;
    // Runs as part of the first query's transaction. It announces itself, then blocks until
    // released; waiting gives up the mutex, so the test thread can take it to set the flag.
    remote.expect({0xFFFFFE, {}, [&](AParcel* out) {
                       std::unique_lock<std::mutex> lock(mutex);
                       inTransaction = true;
                       changed.notify_all();
                       changed.wait(lock, [&] { return release; });
                       return reply::okString("h")(out);
                   }});
    const std::shared_ptr<IQueltTouch> proxy = remote.proxy();
    std::string first, second;
    std::thread a([&] { EXPECT_TRUE(proxy->getInterfaceHash(&first).isOk()); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The second thread must not start earlier, or it could be the one that makes the
        // transaction.
        changed.wait(lock, [&] { return inTransaction; });
    }
    // The second query starts while the first one's transaction is in flight.
    std::thread b([&] { EXPECT_TRUE(proxy->getInterfaceHash(&second).isOk()); });
    // Gives the second thread time to reach the proxy. If it is slower than that it finds the
    // cache filled, and the expectations below hold all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so the blocked reply cannot miss the change between testing the
        // flag and going to sleep.
        release = true;
        changed.notify_all();
    }
    a.join();
    b.join();
    EXPECT_EQ(first, "h");
    EXPECT_EQ(second, "h");
    EXPECT_EQ(remote.transactions(), 1);
}

TEST(ProxyCache, ConcurrentVersionQueriesAllSeeTheAnswer) {
    ScriptedRemote remote;
    // The number of queries that reach the remote varies from run to run, so the answer is not
    // limited to a fixed count.
    remote.answerAlways({0xFFFFFF, {}, reply::okInt(2)});
    const std::shared_ptr<IQueltTouch> proxy = remote.proxy();
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                int32_t version = 0;
                EXPECT_TRUE(proxy->getInterfaceVersion(&version).isOk());
                EXPECT_EQ(version, 2);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Concurrent first queries may each have asked; later ones are answered from the cache.
    EXPECT_GE(remote.transactions(), 1);
    // Once a thread has its first answer the cache is filled, so no thread asks twice: 400 queries
    // make at most 8 transactions.
    EXPECT_LE(remote.transactions(), kThreads);
}

TEST(ProxyBase, BinderRemotenessAndDumpComeFromTheRemoteBinder) {
    ScriptedRemote remote;
    const std::shared_ptr<IQueltTouch> proxy = remote.proxy();
    // Taken while the proxy exists, so its own reference is already part of the baseline.
    const int32_t refs = AIBinder_debugGetRefCount(remote.binder().get());
    {
        // The returned handle owns a reference of its own. The count rises by one here and falls
        // back when the scope ends.
        const ndk::SpAIBinder binder = proxy->asBinder();
        EXPECT_EQ(binder.get(), remote.binder().get());
        EXPECT_EQ(AIBinder_debugGetRefCount(remote.binder().get()), refs + 1);
    }
    EXPECT_EQ(AIBinder_debugGetRefCount(remote.binder().get()), refs);
    EXPECT_EQ(proxy->isRemote(), AIBinder_isRemote(remote.binder().get()));

    const char* args[] = {"--verbose", "x"};
    // The callback checks that descriptor, argument array and count arrive unchanged, the array by
    // its address. The descriptor is only compared as a number, so it need not be open.
    remote.onDump([&](int fd, const char** got, uint32_t count) {
        EXPECT_EQ(fd, 13);
        EXPECT_EQ(got, args);
        EXPECT_EQ(count, 2u);
        return -1234;
    });
    // The unusual value shows that the remote's return code is handed through as it is.
    EXPECT_EQ(proxy->dump(13, args, 2), -1234);
    EXPECT_EQ(proxy->handleShellCommand(0, 1, 2, args, 2), STATUS_OK);
    EXPECT_EQ(remote.transactions(), 0);
}

TEST(ProxyBase, ReleasingTheProxyReleasesItsBinderReference) {
    ScriptedRemote remote;
    const int32_t refs = AIBinder_debugGetRefCount(remote.binder().get());
    std::shared_ptr<IQueltTouch> proxy = remote.proxy();
    // The proxy holds exactly one reference to its binder, and dropping its last owner below must
    // give that one back.
    EXPECT_EQ(AIBinder_debugGetRefCount(remote.binder().get()), refs + 1);
    proxy.reset();
    EXPECT_EQ(AIBinder_debugGetRefCount(remote.binder().get()), refs);
}

}  // namespace
}  // namespace touch_test
