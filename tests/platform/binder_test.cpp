// Local binders: reference counts, weak references, classes, association, dump, stability and
// calling identity.
#include <android/binder_stability.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "remote.h"
#include "test_util.h"

namespace {

using test::Binder;
using test::BinderState;
using test::Weak;

// Pins down how binders behave inside one process. A BinderState given to AIBinder_new becomes the
// user data of the recording class, whose callbacks count creations and destructions in it and
// pass dumps and transactions to its function members. Tests make raw reference calls where the
// count itself matters and use the Binder and Weak holders elsewhere. The state is declared before
// the binder that uses it, because the last release still writes to it.
TEST(BinderLifeTest, OnCreateAndOnDestroyRunOnce) {
    BinderState state;
    AIBinder* binder = AIBinder_new(test::recordingClass(), &state);
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(state.created, 1);
    EXPECT_EQ(AIBinder_getUserData(binder), &state);
    // AIBinder_new hands its caller the first strong reference.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
    AIBinder_incStrong(binder);
    AIBinder_incStrong(binder);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 3);
    AIBinder_decStrong(binder);
    AIBinder_decStrong(binder);
    EXPECT_EQ(state.destroyed, 0);
    // The count has gone from 3 to 1, and this call takes it to 0. onDestroy runs inside it, and
    // binder must not be used afterwards.
    AIBinder_decStrong(binder);
    EXPECT_EQ(state.destroyed, 1);
    EXPECT_EQ(state.created, 1);
}

TEST(BinderLifeTest, WithoutOnCreateUserDataIsTheArgument) {
    // Only the address matters; the value is never read.
    static int token;
    AIBinder_Class* clazz = AIBinder_Class_define("test.platform.INoCallbacks", nullptr, nullptr,
                                                  test::recordingOnTransact);
    ASSERT_NE(clazz, nullptr);
    Binder binder(AIBinder_new(clazz, &token));
    EXPECT_EQ(AIBinder_getUserData(binder.get()), &token);
    EXPECT_EQ(AIBinder_new(nullptr, &token), nullptr);
}

TEST(BinderLifeTest, WeakReferenceOutlivesTheBinder) {
    BinderState state;
    AIBinder* binder = AIBinder_new(test::recordingClass(), &state);
    Weak weak(AIBinder_Weak_new(binder));
    ASSERT_NE(weak, nullptr);
    AIBinder* promoted = AIBinder_Weak_promote(weak.get());
    EXPECT_EQ(promoted, binder);
    // A successful promotion adds a strong reference that the caller has to release, hence 2.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
    AIBinder_decStrong(promoted);
    // Drops the last strong reference while the weak one remains. The destruction is not put off
    // until the weak one goes.
    AIBinder_decStrong(binder);
    EXPECT_EQ(state.destroyed, 1);
    EXPECT_EQ(AIBinder_Weak_promote(weak.get()), nullptr);
    // Asked twice, because a failed promotion must leave things as they are: it neither revives
    // the binder nor runs onDestroy again.
    EXPECT_EQ(AIBinder_Weak_promote(weak.get()), nullptr);
    EXPECT_EQ(state.destroyed, 1);
}

// The calls without a result only have to return. The others answer null with null, false, -1 or
// STATUS_UNEXPECTED_NULL.
TEST(BinderLifeTest, NullIsAcceptedWhereDocumented) {
    AIBinder_incStrong(nullptr);
    AIBinder_decStrong(nullptr);
    AIBinder_Weak_delete(nullptr);
    EXPECT_EQ(AIBinder_Weak_new(nullptr), nullptr);
    EXPECT_EQ(AIBinder_Weak_promote(nullptr), nullptr);
    EXPECT_EQ(AIBinder_debugGetRefCount(nullptr), -1);
    EXPECT_EQ(AIBinder_getUserData(nullptr), nullptr);
    EXPECT_EQ(AIBinder_getClass(nullptr), nullptr);
    EXPECT_FALSE(AIBinder_isRemote(nullptr));
    EXPECT_FALSE(AIBinder_isAlive(nullptr));
    EXPECT_EQ(AIBinder_ping(nullptr), STATUS_UNEXPECTED_NULL);
}

TEST(BinderLifeTest, ConcurrentReferencesKeepTheCountExact) {
    BinderState state;
    AIBinder* binder = AIBinder_new(test::recordingClass(), &state);
    Weak weak(AIBinder_Weak_new(binder));
    std::vector<std::thread> threads;
    // Each pass takes two strong references and a weak one and gives all three back. After 8 *
    // 5000 = 40000 passes the count must be back at 1; a lost update would leave it higher or
    // lower, or destroy the binder early.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                AIBinder_incStrong(binder);
                // The reference taken by AIBinder_new is held until after the joins, so this
                // promotion has no reason to fail.
                AIBinder* promoted = AIBinder_Weak_promote(weak.get());
                AIBinder_Weak_delete(AIBinder_Weak_new(binder));
                AIBinder_decStrong(promoted);
                AIBinder_decStrong(binder);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
    EXPECT_EQ(state.destroyed, 0);
    AIBinder_decStrong(binder);
    EXPECT_EQ(state.destroyed, 1);
}

// Promotions racing with the last strong reference either win a live binder or get null;
// onDestroy runs once, after every winner has let go.
TEST(BinderLifeTest, PromoteRacingWithTheLastRelease) {
    // The outcome depends on timing, so the race is repeated with a fresh binder to meet many
    // interleavings.
    for (int round = 0; round < 200; ++round) {
        BinderState state;
        AIBinder* binder = AIBinder_new(test::recordingClass(), &state);
        Weak weak(AIBinder_Weak_new(binder));
        std::atomic<bool> go{false};
        std::atomic<int> destroyedWhileHeld{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&] {
                // Spins instead of sleeping, so that the threads start promoting as close as
                // possible to the release below.
                while (!go) {
                }
                for (int i = 0; i < 20; ++i) {
                    AIBinder* promoted = AIBinder_Weak_promote(weak.get());
                    // Null is final: once the last strong reference has gone, no later attempt can
                    // succeed.
                    if (promoted == nullptr) break;
                    // This thread holds a strong reference here, so onDestroy must not have run
                    // yet.
                    if (state.destroyed != 0) destroyedWhileHeld++;
                    AIBinder_decStrong(promoted);
                }
            });
        }
        go = true;
        // This need not be the last release. If a thread holds a promoted reference at this
        // moment, onDestroy runs later, on the thread that lets go last.
        AIBinder_decStrong(binder);
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(state.destroyed, 1);
        EXPECT_EQ(destroyedWhileHeld, 0);
        EXPECT_EQ(AIBinder_Weak_promote(weak.get()), nullptr);
    }
}

TEST(BinderClassTest, DefineChecksAndCopiesTheDescriptor) {
    // The descriptor and onTransact are required, while the two callbacks between them may be
    // null, as the definition below shows.
    EXPECT_EQ(AIBinder_Class_define(nullptr, nullptr, nullptr, test::recordingOnTransact), nullptr);
    EXPECT_EQ(AIBinder_Class_define("test.platform.INull", nullptr, nullptr, nullptr), nullptr);
    char descriptor[] = "test.platform.ICopied";
    AIBinder_Class* clazz =
        AIBinder_Class_define(descriptor, nullptr, nullptr, test::recordingOnTransact);
    ASSERT_NE(clazz, nullptr);
    // Had the class kept the pointer instead of a copy, its descriptor would now begin with X.
    descriptor[0] = 'X';
    EXPECT_STREQ(AIBinder_Class_getDescriptor(clazz), "test.platform.ICopied");
    EXPECT_EQ(ABinderHost_Class_getOnTransact(clazz), &test::recordingOnTransact);
    EXPECT_EQ(ABinderHost_Class_getOnTransact(nullptr), nullptr);
    EXPECT_EQ(AIBinder_Class_getDescriptor(nullptr), nullptr);
}

TEST(BinderClassTest, FunctionNamesComeFromTheStoredTable) {
    AIBinder_Class* clazz =
        AIBinder_Class_define("test.platform.INamed", nullptr, nullptr, test::recordingOnTransact);
    // Before a table is set, even a valid code has no name.
    EXPECT_EQ(AIBinder_Class_getFunctionName(clazz, FIRST_CALL_TRANSACTION), nullptr);
    // Static, because a class is never freed and could otherwise outlive its table.
    static const char* names[] = {"first", "second", "third"};
    AIBinder_Class_setTransactionCodeToFunctionNameMap(clazz, names, 3);
    struct Case {
        transaction_code_t code;
        const char* name;
    };
    // Codes start at FIRST_CALL_TRANSACTION, which is 1, so code 2 selects index 1, the second
    // name. Code 4 lies just past the end. Code 0 lies below the start, where an unsigned
    // subtraction would wrap to a huge index, so it must give null as well.
    const Case cases[] = {{0, nullptr},          {1, "first"}, {2, "second"},
                          {3, "third"},          {4, nullptr}, {LAST_CALL_TRANSACTION, nullptr},
                          {0xffffffffu, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const char* name = AIBinder_Class_getFunctionName(clazz, c.code);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            EXPECT_STREQ(name, c.name);
        }
    }
    static const char* other[] = {"only"};
    AIBinder_Class_setTransactionCodeToFunctionNameMap(clazz, other, 1);
    EXPECT_STREQ(AIBinder_Class_getFunctionName(clazz, 1), "only");
    // The new table replaces the old one as a whole, so nothing of the longer table shows through
    // for code 2.
    EXPECT_EQ(AIBinder_Class_getFunctionName(clazz, 2), nullptr);
    EXPECT_EQ(AIBinder_Class_getFunctionName(nullptr, 1), nullptr);
    AIBinder_Class_setTransactionCodeToFunctionNameMap(nullptr, names, 3);
}

TEST(BinderClassTest, AssociateClassOnLocalBinders) {
    // Has the descriptor of the recording class but is a separate class object. For a local binder
    // the object decides, not the text, so association with it is refused.
    AIBinder_Class* sameDescriptor = test::defineRecordingClass(test::kDescriptor);
    AIBinder_Class* otherDescriptor = test::defineRecordingClass("test.platform.IOther");
    BinderState state;
    Binder binder(AIBinder_new(test::recordingClass(), &state));
    struct Case {
        const char* name;
        AIBinder* binder;
        const AIBinder_Class* clazz;
        bool expected;
    };
    const Case cases[] = {
        {"null binder", nullptr, test::recordingClass(), false},
        {"null class", binder.get(), nullptr, false},
        {"its own class", binder.get(), test::recordingClass(), true},
        {"another class object, same descriptor", binder.get(), sameDescriptor, false},
        {"another descriptor", binder.get(), otherDescriptor, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AIBinder_associateClass(c.binder, c.clazz), c.expected);
        // Checked after each case, because a refused association must leave the class as it was.
        EXPECT_EQ(AIBinder_getClass(binder.get()), test::recordingClass());
    }
    EXPECT_FALSE(AIBinder_isRemote(binder.get()));
    EXPECT_TRUE(AIBinder_isAlive(binder.get()));
    EXPECT_EQ(AIBinder_ping(binder.get()), STATUS_OK);
}

TEST(BinderClassTest, StabilityMark) {
    BinderState state;
    Binder binder(AIBinder_new(test::recordingClass(), &state));
    EXPECT_FALSE(ABinderHost_isVintfStable(binder.get()));
    AIBinder_markVintfStability(binder.get());
    EXPECT_TRUE(ABinderHost_isVintfStable(binder.get()));
    // Null is ignored when marking and reads as not stable when asked.
    AIBinder_markVintfStability(nullptr);
    EXPECT_FALSE(ABinderHost_isVintfStable(nullptr));
}

TEST(BinderDumpTest, DumpCallsTheClassCallback) {
    BinderState state;
    Binder binder(AIBinder_new(test::recordingClass(), &state));
    // A null argument list is valid as long as the count is 0; with a count of 1 it is refused
    // further down.
    EXPECT_EQ(AIBinder_dump(binder.get(), 5, nullptr, 0), STATUS_OK);  // no handler set: ok

    std::vector<std::string> seen;
    int seenFd = -1;
    state.dump = [&](AIBinder* b, int fd, const char** args, uint32_t n) {
        EXPECT_EQ(b, binder.get());
        seenFd = fd;
        for (uint32_t i = 0; i < n; ++i) seen.push_back(args[i]);
        // A status other than STATUS_OK shows that AIBinder_dump passes on the callback's own
        // result.
        return STATUS_PERMISSION_DENIED;
    };
    const char* args[] = {"--verbose", "x"};
    EXPECT_EQ(AIBinder_dump(binder.get(), 7, args, 2), STATUS_PERMISSION_DENIED);
    EXPECT_EQ(seenFd, 7);
    EXPECT_EQ(seen, (std::vector<std::string>{"--verbose", "x"}));
    EXPECT_EQ(AIBinder_dump(nullptr, 7, args, 2), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AIBinder_dump(binder.get(), 7, nullptr, 1), STATUS_UNEXPECTED_NULL);

    AIBinder_Class* noDump =
        AIBinder_Class_define("test.platform.INoDump", nullptr, nullptr, test::recordingOnTransact);
    // The handler in state is still set and would return STATUS_PERMISSION_DENIED, so the
    // STATUS_OK below shows that a class without a dump callback never reaches it.
    Binder plain(AIBinder_new(noDump, &state));
    EXPECT_EQ(AIBinder_dump(plain.get(), 7, args, 2), STATUS_OK);
}

TEST(CallingIdentityTest, OwnCredentialsUnlessAScopeSaysOtherwise) {
    EXPECT_EQ(AIBinder_getCallingUid(), getuid());
    EXPECT_EQ(AIBinder_getCallingPid(), getpid());
    {
        // The scope replaces the identity of the current thread and puts the previous one back
        // when it ends. Nested scopes unwind in turn: the uid goes from 1234 to 1, back to 1234,
        // and then to the process's own.
        binder_host::CallingIdentityScope outer(1234, 5678);
        EXPECT_EQ(AIBinder_getCallingUid(), 1234u);
        EXPECT_EQ(AIBinder_getCallingPid(), 5678);
        {
            binder_host::CallingIdentityScope inner(1, 2);
            EXPECT_EQ(AIBinder_getCallingUid(), 1u);
            EXPECT_EQ(AIBinder_getCallingPid(), 2);
        }
        EXPECT_EQ(AIBinder_getCallingUid(), 1234u);
        // The identity belongs to a thread and is not inherited, so a thread started inside the
        // scope sees the process's own credentials.
        std::thread other([] {
            EXPECT_EQ(AIBinder_getCallingUid(), getuid());
            EXPECT_EQ(AIBinder_getCallingPid(), getpid());
        });
        // Joined inside the outer scope, so that scope is still active while the other thread
        // looks.
        other.join();

        // A local call runs on the caller's thread and keeps the caller's identity.
        BinderState state;
        Binder binder(AIBinder_new(test::recordingClass(), &state));
        uid_t seenUid = 0;
        state.transact = [&](AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
            seenUid = AIBinder_getCallingUid();
            return STATUS_OK;
        };
        AParcel* in = nullptr;
        AParcel* out = nullptr;
        ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), &in), STATUS_OK);
        ASSERT_EQ(AIBinder_transact(binder.get(), 1, &in, &out, 0), STATUS_OK);
        // The transaction takes over the in parcel, so the reply is the only parcel left to delete
        // here.
        AParcel_delete(out);
        EXPECT_EQ(seenUid, 1234u);
    }
    EXPECT_EQ(AIBinder_getCallingUid(), getuid());
    EXPECT_EQ(AIBinder_getCallingPid(), getpid());
}

TEST(DeathRecipientTest, LocalBindersHaveNoDeath) {
    // Captures nothing, so it converts to the plain function pointer that a death recipient takes.
    auto onDied = [](void*) {};
    AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(onDied);
    ASSERT_NE(recipient, nullptr);
    BinderState state;
    Binder binder(AIBinder_new(test::recordingClass(), &state));
    // A local binder cannot die before the process that holds it, so linking is refused. With no
    // link made, unlinking finds nothing and says so with a different status.
    EXPECT_EQ(AIBinder_linkToDeath(binder.get(), recipient, nullptr), STATUS_INVALID_OPERATION);
    EXPECT_EQ(AIBinder_unlinkToDeath(binder.get(), recipient, nullptr), STATUS_NAME_NOT_FOUND);
    EXPECT_EQ(AIBinder_linkToDeath(nullptr, recipient, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AIBinder_linkToDeath(binder.get(), nullptr, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AIBinder_unlinkToDeath(nullptr, recipient, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AIBinder_unlinkToDeath(binder.get(), nullptr, nullptr), STATUS_UNEXPECTED_NULL);
    AIBinder_DeathRecipient_delete(recipient);
    // Deleting null is allowed, whereas a recipient without a callback cannot be made at all.
    AIBinder_DeathRecipient_delete(nullptr);
    EXPECT_EQ(AIBinder_DeathRecipient_new(nullptr), nullptr);
}

}  // namespace
