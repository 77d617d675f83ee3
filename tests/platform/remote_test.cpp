// Remote binders over a fake ipc handle: forwarding, descriptor queries and deaths.
#include <android/binder_stability.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote.h"
#include "test_util.h"

namespace {

using test::Binder;
using test::Parcel;

// What the fake peer sees and answers. Shared with the test, so it outlives the handle.
struct Peer {
    struct Call {
        transaction_code_t code;
        std::vector<uint8_t> request;
        binder_flags_t flags;
    };
    // Guards the call list and the notifier, which several threads touch. The two atomics need no
    // lock, and the tests set the answers while no call is running.
    std::mutex mutex;
    std::vector<Call> calls;
    // Without a value, the descriptor query is answered with something that is not a string.
    std::optional<std::string> descriptor = std::string(test::kDescriptor);
    binder_status_t answer = STATUS_OK;
    binder_status_t dumpAnswer = STATUS_OK;
    std::vector<uint8_t> replyBytes;
    std::atomic<bool> alive{true};
    std::atomic<int> handlesDestroyed{0};
    std::function<void()> notifier;
    int dumpFd = -1;
    std::vector<std::string> dumpArgs;

    // Takes the lock itself, so the caller must not hold it: the mutex is not recursive. Each
    // comparison adds 0 or 1 to the count.
    int callsWith(transaction_code_t code) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const Call& c : calls) n += c.code == code;
        return n;
    }

    // The peer goes away. Called on any thread; the notifier copy runs outside the lock, and
    // may race with the handle's destruction.
    void die() {
        // Cleared before the notifier runs, so whoever asks the handle from a death callback
        // already finds the peer dead.
        alive = false;
        std::function<void()> copy;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The call must not happen under the lock, because a callback may release the last
            // reference to the binder, and the handle's destructor takes this same mutex. The copy
            // also keeps the function alive when that destructor clears the member.
            copy = notifier;
        }
        // The notifier is empty when none was set or the handle is already gone.
        if (copy) copy();
    }
};

// The binder's end of the connection. The binder owns the handle, while the peer is shared, so a
// test can still look at what was recorded after the binder is gone.
class FakeHandle : public binder_host::RemoteHandle {
  public:
    explicit FakeHandle(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}
    ~FakeHandle() override {
        {
            std::lock_guard<std::mutex> lock(peer_->mutex);
            // Cleared under the lock, so a peer that dies later finds nothing to call. A copy
            // taken just before may still run, which the racing test below provokes.
            peer_->notifier = nullptr;
        }
        peer_->handlesDestroyed++;
    }

    // Records the request first and decides afterwards, so refused calls are counted as well. A
    // dead peer outranks the configured answer, and both leave the out parameter alone. On success
    // the new reply parcel passes to the caller.
    binder_status_t transact(transaction_code_t code, const AParcel* in, AParcel** out,
                             binder_flags_t flags) override {
        const std::vector<uint8_t> request = quelt_test::parcelBytes(in);
        EXPECT_EQ(request.size(), static_cast<size_t>(AParcel_getDataSize(in)));
        {
            std::lock_guard<std::mutex> lock(peer_->mutex);
            peer_->calls.push_back(Peer::Call{code, request, flags});
        }
        if (!peer_->alive) return STATUS_DEAD_OBJECT;
        if (peer_->answer != STATUS_OK) return peer_->answer;
        // Replies are handed over with their position at the end, to show that the core
        // rewinds them.
        AParcel* reply = AParcel_create();
        // The descriptor query has its own reply; other codes, ping included, get the configured
        // bytes, by default none.
        if (code == binder_host::kDescriptorTransaction) {
            if (peer_->descriptor) {
                test::writeString(reply, *peer_->descriptor);
            } else {
                AParcel_writeInt32(reply, 1);  // not a string
            }
        } else {
            AParcel_unmarshal(reply, peer_->replyBytes.data(), peer_->replyBytes.size());
        }
        *out = reply;  // also with FLAG_ONEWAY: the core must drop it
        return STATUS_OK;
    }

    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        peer_->dumpFd = fd;
        // The arguments are copied into strings because the pointers belong to the caller.
        for (uint32_t i = 0; i < numArgs; ++i) peer_->dumpArgs.push_back(args[i]);
        return peer_->alive ? peer_->dumpAnswer : STATUS_DEAD_OBJECT;
    }

    bool isAlive() const override { return peer_->alive; }

    void setDeathNotifier(std::function<void()> died) override {
        // The lock is needed because the peer may read the notifier on another thread at that
        // moment.
        std::lock_guard<std::mutex> lock(peer_->mutex);
        peer_->notifier = std::move(died);
    }

  private:
    std::shared_ptr<Peer> peer_;
};

class RemoteTest : public ::testing::Test {
  protected:
    // Connects to whatever peer is current, so a test can replace the peer first and then make a
    // binder for it.
    Binder newRemote() {
        return Binder(binder_host::newRemoteBinder(std::make_unique<FakeHandle>(peer_)));
    }

    // Must be declared before the binder, whose initializer already uses it: members are
    // initialized in the order of their declaration.
    std::shared_ptr<Peer> peer_ = std::make_shared<Peer>();
    Binder remote_ = newRemote();
};

TEST_F(RemoteTest, RemoteBinderBasics) {
    ASSERT_NE(remote_, nullptr);
    EXPECT_TRUE(AIBinder_isRemote(remote_.get()));
    EXPECT_EQ(AIBinder_getUserData(remote_.get()), nullptr);
    EXPECT_EQ(AIBinder_getClass(remote_.get()), nullptr);
    EXPECT_EQ(binder_host::remoteHandleOf(remote_.get()) != nullptr, true);
    EXPECT_TRUE(AIBinder_isAlive(remote_.get()));
    AIBinder_markVintfStability(remote_.get());  // left alone

    // The extra reference comes and goes without effect on the handle. It is destroyed together
    // with the binder's last reference, which the reset below releases.
    AIBinder_incStrong(remote_.get());
    AIBinder_decStrong(remote_.get());
    EXPECT_EQ(peer_->handlesDestroyed, 0);
    remote_.reset();
    EXPECT_EQ(peer_->handlesDestroyed, 1);
    // Without a handle no binder is made.
    EXPECT_EQ(binder_host::newRemoteBinder(nullptr), nullptr);
}

TEST_F(RemoteTest, AssociateClassAsksForTheDescriptorOnce) {
    AIBinder_Class* other = test::defineRecordingClass("test.platform.IUnrelated");
    // The same descriptor in a different class object, to tell matching by name from matching by
    // identity.
    AIBinder_Class* copy = test::defineRecordingClass(test::kDescriptor);

    // A mismatch leaves the binder without a class, yet the descriptor received is kept, so the
    // next association needs no second query.
    EXPECT_FALSE(AIBinder_associateClass(remote_.get(), other));
    EXPECT_EQ(AIBinder_getClass(remote_.get()), nullptr);
    EXPECT_TRUE(AIBinder_associateClass(remote_.get(), test::recordingClass()));
    EXPECT_EQ(AIBinder_getClass(remote_.get()), test::recordingClass());
    EXPECT_TRUE(AIBinder_associateClass(remote_.get(), test::recordingClass()));
    // Associated now: another class object with the same descriptor is another interface copy.
    EXPECT_FALSE(AIBinder_associateClass(remote_.get(), copy));
    EXPECT_EQ(AIBinder_getClass(remote_.get()), test::recordingClass());

    // One query has served all the associations above. This is an ASSERT because the next line
    // reads the first call.
    ASSERT_EQ(peer_->callsWith(binder_host::kDescriptorTransaction), 1);
    EXPECT_TRUE(peer_->calls[0].request.empty());  // no interface header
    EXPECT_FALSE(AIBinder_associateClass(nullptr, test::recordingClass()));
    EXPECT_FALSE(AIBinder_associateClass(remote_.get(), nullptr));
}

TEST_F(RemoteTest, FailedDescriptorQueriesAreNotRemembered) {
    struct Case {
        const char* name;
        binder_status_t answer;
        bool stringReply;
    };
    // The first case merely answers as a dead peer would; the peer itself stays alive, so the
    // retry can succeed.
    const Case cases[] = {
        {"dead peer", STATUS_DEAD_OBJECT, true},
        {"transaction refused", STATUS_FAILED_TRANSACTION, true},
        {"reply is not a string", STATUS_OK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer and binder for each case, so that neither a remembered descriptor nor earlier
        // calls carry over.
        peer_ = std::make_shared<Peer>();
        Binder remote = newRemote();
        peer_->answer = c.answer;
        // The fake then replies with the int32 1, which reads as the count of a one-byte string
        // whose text is missing.
        if (!c.stringReply) peer_->descriptor.reset();
        EXPECT_FALSE(AIBinder_associateClass(remote.get(), test::recordingClass()));
        peer_->answer = STATUS_OK;
        peer_->descriptor = test::kDescriptor;
        EXPECT_TRUE(AIBinder_associateClass(remote.get(), test::recordingClass()));
        // One failed query and one successful one. A remembered failure would leave the count at 1
        // and refuse the second association.
        EXPECT_EQ(peer_->callsWith(binder_host::kDescriptorTransaction), 2);
    }
}

// Six threads associate the same class with one unassociated binder. All must succeed, and those
// that come while or after the first one asks have to use its result.
TEST_F(RemoteTest, ConcurrentAssociationsAskOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> associated{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            if (AIBinder_associateClass(remote_.get(), test::recordingClass())) associated++;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(associated, 6);
    EXPECT_EQ(peer_->callsWith(binder_host::kDescriptorTransaction), 1);
}

TEST_F(RemoteTest, TransactionsGoToTheHandle) {
    AParcel* in = nullptr;
    // A request can be prepared once the binder has a class; before that the call fails and hands
    // out no parcel.
    EXPECT_EQ(AIBinder_prepareTransaction(remote_.get(), &in), STATUS_INVALID_OPERATION);
    EXPECT_EQ(in, nullptr);
    ASSERT_TRUE(AIBinder_associateClass(remote_.get(), test::recordingClass()));

    // The request goes out whole, header included: it is the same as a local one's.
    test::BinderState state;
    // A local binder of the same class supplies the expected bytes, so the test need not know how
    // the header is laid out.
    Binder local(AIBinder_new(test::recordingClass(), &state));
    AParcel* localIn = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(local.get(), &localIn), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(localIn, 7), STATUS_OK);
    const std::vector<uint8_t> expectedRequest = quelt_test::parcelBytes(localIn);
    // This request is never sent, so the test still owns it and has to delete it.
    AParcel_delete(localIn);

    ASSERT_EQ(AIBinder_prepareTransaction(remote_.get(), &in), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(in, 7), STATUS_OK);
    peer_->replyBytes = test::words({11, 12});
    AParcel* out = nullptr;
    ASSERT_EQ(AIBinder_transact(remote_.get(), 9, &in, &out, FLAG_PRIVATE_VENDOR), STATUS_OK);
    // The transaction takes the request over and clears the caller's pointer.
    EXPECT_EQ(in, nullptr);
    Parcel reply(out);
    ASSERT_NE(reply, nullptr);
    // The fake left the position at 8, behind its two words.
    EXPECT_EQ(AParcel_getDataPosition(reply.get()), 0);
    EXPECT_EQ(quelt_test::parcelBytes(reply.get()), test::words({11, 12}));
    {
        std::lock_guard<std::mutex> lock(peer_->mutex);
        // The last call is the one to look at, since the descriptor query from the association
        // comes before it.
        const Peer::Call& call = peer_->calls.back();
        EXPECT_EQ(call.code, 9u);
        EXPECT_EQ(call.flags, binder_flags_t(FLAG_PRIVATE_VENDOR));
        EXPECT_EQ(call.request, expectedRequest);
    }

    // Oneway: the handle's reply is dropped.
    ASSERT_EQ(AIBinder_prepareTransaction(remote_.get(), &in), STATUS_OK);
    // The out variable still holds the address of the earlier reply, so the null below shows that
    // the call clears it.
    ASSERT_EQ(AIBinder_transact(remote_.get(), 9, &in, &out, FLAG_ONEWAY), STATUS_OK);
    EXPECT_EQ(out, nullptr);

    // Codes outside the call range that the runtime does not reserve are not sent.
    const size_t sent = peer_->calls.size();
    // The call range ends at 0x00ffffff, so 0 and 0x01000000 lie just outside its two ends.
    for (transaction_code_t code : {0u, 0x01000000u, 0xffffffffu}) {
        ASSERT_EQ(AIBinder_prepareTransaction(remote_.get(), &in), STATUS_OK);
        EXPECT_EQ(AIBinder_transact(remote_.get(), code, &in, &out, 0), STATUS_UNKNOWN_TRANSACTION);
    }
    ASSERT_EQ(AIBinder_prepareTransaction(remote_.get(), &in), STATUS_OK);
    // The code is valid here and the flag is what gets refused, also before anything reaches the
    // handle.
    EXPECT_EQ(AIBinder_transact(remote_.get(), 1, &in, &out, 0x4), STATUS_BAD_VALUE);
    EXPECT_EQ(peer_->calls.size(), sent);

    // The handle's failures come back as they are, with no reply.
    peer_->answer = STATUS_FAILED_TRANSACTION;
    ASSERT_EQ(AIBinder_prepareTransaction(remote_.get(), &in), STATUS_OK);
    // Even a failed transaction uses up the request, so each attempt has to prepare a new one.
    EXPECT_EQ(AIBinder_transact(remote_.get(), 1, &in, &out, 0), STATUS_FAILED_TRANSACTION);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(in, nullptr);
}

// What a peer answers is no status of ours when it is positive: failures are negative, and a
// caller testing for one with `< 0` would take it for success.
TEST_F(RemoteTest, PositiveStatusesFromThePeerAreUnknownErrors) {
    // The association has to come first: with a failing answer set, the descriptor query would
    // fail too and no request could be prepared.
    ASSERT_TRUE(AIBinder_associateClass(remote_.get(), test::recordingClass()));
    struct Case {
        binder_status_t answer;
        binder_status_t expected;
    };
    // Positive values at both ends of the range become one negative status, while negative ones
    // pass unchanged.
    const Case cases[] = {
        {1, STATUS_UNKNOWN_ERROR},
        {INT32_MAX, STATUS_UNKNOWN_ERROR},
        {STATUS_BAD_VALUE, STATUS_BAD_VALUE},
        {STATUS_UNKNOWN_ERROR, STATUS_UNKNOWN_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        peer_->answer = c.answer;
        // Transactions and ping share one answer and dump has its own, so both are set to cover
        // all three paths.
        peer_->dumpAnswer = c.answer;
        AParcel* in = nullptr;
        ASSERT_EQ(AIBinder_prepareTransaction(remote_.get(), &in), STATUS_OK);
        AParcel* out = nullptr;
        EXPECT_EQ(AIBinder_transact(remote_.get(), 1, &in, &out, 0), c.expected);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(AIBinder_ping(remote_.get()), c.expected);
        EXPECT_EQ(AIBinder_dump(remote_.get(), 9, nullptr, 0), c.expected);
    }
}

TEST_F(RemoteTest, PingAndDumpGoToTheHandle) {
    // Ping travels as a transaction with its own code and works without an associated class.
    EXPECT_EQ(AIBinder_ping(remote_.get()), STATUS_OK);
    EXPECT_EQ(peer_->callsWith(binder_host::kPingTransaction), 1);
    const char* args[] = {"-a"};
    EXPECT_EQ(AIBinder_dump(remote_.get(), 9, args, 1), STATUS_OK);
    EXPECT_EQ(peer_->dumpFd, 9);
    EXPECT_EQ(peer_->dumpArgs, std::vector<std::string>{"-a"});

    // Just the state changes here and no death notice is sent, so the binder has to ask its handle
    // to know.
    peer_->alive = false;
    EXPECT_FALSE(AIBinder_isAlive(remote_.get()));
    EXPECT_EQ(AIBinder_ping(remote_.get()), STATUS_DEAD_OBJECT);
    EXPECT_EQ(AIBinder_dump(remote_.get(), 9, args, 1), STATUS_DEAD_OBJECT);
}

// Calls of every recipient, by cookie.
struct Deaths {
    // Static because a recipient is a plain function that receives nothing but its cookie. The
    // lock is needed as deaths may be reported on several threads.
    static std::mutex mutex;
    static std::vector<std::pair<int, void*>> calls;  // recipient id, cookie

    // Each recipient needs a function of its own, since the cookie alone does not tell which one
    // was called.
    static void first(void* cookie) { record(1, cookie); }
    static void second(void* cookie) { record(2, cookie); }
    static void record(int id, void* cookie) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back(id, cookie);
    }
    // Swapping under the lock returns the calls and empties the list in one step, so none is lost
    // or seen twice.
    static std::vector<std::pair<int, void*>> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::pair<int, void*>> out;
        out.swap(calls);
        return out;
    }
};
std::mutex Deaths::mutex;
std::vector<std::pair<int, void*>> Deaths::calls;

// Cookies are numbers dressed as pointers. They are compared and passed on, never dereferenced.
void* cookie(intptr_t n) {
    return reinterpret_cast<void*>(n);
}

class DeathLinkTest : public RemoteTest {
  protected:
    // The recorded calls are static and outlive a test, so leftovers are thrown away first.
    void SetUp() override { Deaths::take(); }
    // Runs before the members are destroyed, so the recipients usually go while the binder still
    // exists. A test that deletes one itself must set its pointer to null.
    void TearDown() override {
        AIBinder_DeathRecipient_delete(first_);
        AIBinder_DeathRecipient_delete(second_);
    }
    AIBinder_DeathRecipient* first_ = AIBinder_DeathRecipient_new(Deaths::first);
    AIBinder_DeathRecipient* second_ = AIBinder_DeathRecipient_new(Deaths::second);
};

// A link is the pair of recipient and cookie: cookie 1 is used with both recipients and counts as
// two links. Four links minus the one removed leave three calls.
TEST_F(DeathLinkTest, EveryLinkIsCalledOnce) {
    ASSERT_EQ(AIBinder_linkToDeath(remote_.get(), first_, cookie(1)), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote_.get(), first_, cookie(2)), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote_.get(), second_, cookie(1)), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote_.get(), second_, cookie(3)), STATUS_OK);
    ASSERT_EQ(AIBinder_unlinkToDeath(remote_.get(), second_, cookie(3)), STATUS_OK);
    EXPECT_EQ(AIBinder_unlinkToDeath(remote_.get(), second_, cookie(3)), STATUS_NAME_NOT_FOUND);
    EXPECT_EQ(AIBinder_unlinkToDeath(remote_.get(), second_, cookie(9)), STATUS_NAME_NOT_FOUND);

    peer_->die();
    std::vector<std::pair<int, void*>> calls = Deaths::take();
    // The order in which links are called is not part of what is tested.
    std::sort(calls.begin(), calls.end());
    const std::vector<std::pair<int, void*>> expected = {
        {1, cookie(1)}, {1, cookie(2)}, {2, cookie(1)}};
    EXPECT_EQ(calls, expected);
    EXPECT_FALSE(AIBinder_isAlive(remote_.get()));

    peer_->die();  // a second notice changes nothing
    EXPECT_TRUE(Deaths::take().empty());
    // After the notice the binder takes no new links, and the old ones are used up, so there is
    // nothing left to unlink.
    EXPECT_EQ(AIBinder_linkToDeath(remote_.get(), first_, cookie(1)), STATUS_DEAD_OBJECT);
    EXPECT_EQ(AIBinder_unlinkToDeath(remote_.get(), first_, cookie(1)), STATUS_NAME_NOT_FOUND);
}

TEST_F(DeathLinkTest, LinkingToAPeerKnownDeadFails) {
    // No notice has been sent, so the refusal must come from asking the handle when linking.
    peer_->alive = false;
    EXPECT_EQ(AIBinder_linkToDeath(remote_.get(), first_, cookie(1)), STATUS_DEAD_OBJECT);
}

TEST_F(DeathLinkTest, DeletingARecipientUnlinksIt) {
    ASSERT_EQ(AIBinder_linkToDeath(remote_.get(), first_, cookie(1)), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote_.get(), first_, cookie(2)), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote_.get(), second_, cookie(1)), STATUS_OK);
    // One deletion removes both of this recipient's links, whatever their cookies, and leaves the
    // other recipient's link in place.
    AIBinder_DeathRecipient_delete(first_);
    first_ = nullptr;
    peer_->die();
    EXPECT_EQ(Deaths::take(), (std::vector<std::pair<int, void*>>{{2, cookie(1)}}));
}

TEST_F(DeathLinkTest, ReleasedBinderTakesItsLinksAlong) {
    ASSERT_EQ(AIBinder_linkToDeath(remote_.get(), first_, cookie(1)), STATUS_OK);
    // Releasing a binder is not a death: its links disappear without a call.
    remote_.reset();
    // The recipient outlives the binder and is deleted afterwards (TearDown).
    EXPECT_TRUE(Deaths::take().empty());
}

// A recipient may release the last reference to the binder that died, and unlink or link.
TEST_F(DeathLinkTest, RecipientMayReleaseTheBinder) {
    // Static because the callback must convert to a plain function pointer and so cannot capture
    // anything.
    static AIBinder* victim;
    static AIBinder_DeathRecipient* self;
    // The test's only reference moves into the raw pointer, and the callback is what drops it.
    victim = remote_.release();
    self = AIBinder_DeathRecipient_new([](void* c) {
        // The link is already taken off when its callback runs, so unlinking finds nothing, and
        // linking again is refused because the peer is dead.
        EXPECT_EQ(AIBinder_unlinkToDeath(victim, self, c), STATUS_NAME_NOT_FOUND);
        EXPECT_EQ(AIBinder_linkToDeath(victim, self, c), STATUS_DEAD_OBJECT);
        AIBinder_decStrong(victim);
        Deaths::record(3, c);
    });
    ASSERT_EQ(AIBinder_linkToDeath(victim, self, cookie(5)), STATUS_OK);
    peer_->die();
    // The handle is gone by the time the death call returns. The recipient is not tied to it and
    // is deleted separately below.
    EXPECT_EQ(peer_->handlesDestroyed, 1);
    EXPECT_EQ(Deaths::take(), (std::vector<std::pair<int, void*>>{{3, cookie(5)}}));
    AIBinder_DeathRecipient_delete(self);
}

TEST_F(DeathLinkTest, DeleteWaitsForACallbackInProgress) {
    static std::atomic<bool> entered;
    static std::atomic<bool> finished;
    // Statics keep their values when the test is repeated in the same process, so they are reset
    // here.
    entered = false;
    finished = false;
    AIBinder_DeathRecipient* slow = AIBinder_DeathRecipient_new([](void*) {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
    });
    ASSERT_EQ(AIBinder_linkToDeath(remote_.get(), slow, nullptr), STATUS_OK);
    // The callback runs on its own thread. The loop below waits until it has begun, so that the
    // deletion falls into its 50 milliseconds of sleep.
    std::thread killer([&] { peer_->die(); });
    while (!entered) std::this_thread::yield();
    AIBinder_DeathRecipient_delete(slow);
    // The flag is set at the end of the callback, so it can be true here just because the deletion
    // waited.
    EXPECT_TRUE(finished);
    killer.join();
}

TEST_F(DeathLinkTest, RecipientMayDeleteItselfFromItsCallback) {
    static AIBinder_DeathRecipient* self;
    static std::atomic<int> calls;
    calls = 0;
    self = AIBinder_DeathRecipient_new([](void*) {
        calls++;
        // Waiting for the running callback, as a deletion from another thread does, would never
        // end here, since the callback would be waiting for itself.
        AIBinder_DeathRecipient_delete(self);
    });
    ASSERT_EQ(AIBinder_linkToDeath(remote_.get(), self, cookie(1)), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote_.get(), self, cookie(2)), STATUS_OK);
    peer_->die();
    EXPECT_EQ(calls, 1);  // deleted by the first call: the second link is gone
}

// Deaths racing with the binder's last release and with the recipient's deletion: at most
// one call per link, nothing used after it is freed (checked by the sanitizers).
TEST_F(DeathLinkTest, DeathRacingWithReleases) {
    for (int round = 0; round < 300; ++round) {
        auto peer = std::make_shared<Peer>();
        AIBinder* binder = binder_host::newRemoteBinder(std::make_unique<FakeHandle>(peer));
        AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(Deaths::second);
        // One recipient is deleted during the race and the other lives on, so the death meets both
        // kinds of link.
        ASSERT_EQ(AIBinder_linkToDeath(binder, recipient, cookie(round)), STATUS_OK);
        ASSERT_EQ(AIBinder_linkToDeath(binder, first_, cookie(round)), STATUS_OK);
        std::atomic<bool> go{false};
        std::thread killer([&] {
            // Both threads spin until the flag is set, so that death, deletion and the release on
            // this thread start close together.
            while (!go) {
            }
            peer->die();
        });
        std::thread deleter([&] {
            while (!go) {
            }
            AIBinder_DeathRecipient_delete(recipient);
        });
        go = true;
        AIBinder_decStrong(binder);
        killer.join();
        deleter.join();
        // Depending on who wins, none, one or two calls arrive. Both threads have been joined by
        // now, so no call can slip into the next round, and a cookie from another round would be
        // an error.
        for (const auto& call : Deaths::take()) EXPECT_EQ(call.second, cookie(round));
    }
}

TEST_F(DeathLinkTest, ConcurrentLinksAndUnlinks) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (intptr_t i = 0; i < 200; ++i) {
                // The cookies of different threads never coincide: each thread uses 200 numbers
                // from its own thousand, the last being 3199.
                void* c = cookie(t * 1000 + i);
                if (AIBinder_linkToDeath(remote_.get(), first_, c) != STATUS_OK) continue;
                if (i % 2 == 0) {
                    EXPECT_EQ(AIBinder_unlinkToDeath(remote_.get(), first_, c), STATUS_OK);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    peer_->die();
    // Each thread unlinks its 100 even cookies again and leaves the 100 odd ones, so 400 calls are
    // due. A link lost or called twice in the concurrent changes would alter that number.
    EXPECT_EQ(Deaths::take().size(), 4u * 100u);
}

}  // namespace
