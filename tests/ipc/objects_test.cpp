// Objects across processes, without processes: the export and import tables' counts and the
// object section's codec.
#include <android/binder_ibinder.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ipc/calls.h"
#include "ipc/endpoint.h"
#include "ipc/frame.h"
#include "ipc/limits.h"
#include "ipc/objects.h"

using namespace binder_host::ipc;

namespace {

// Counts onDestroy runs for the whole test process and is never reset, so a test saves the value
// first and compares against that, not against zero.
std::atomic<int> gDestroyed{0};

void* onCreate(void* args) {
    return args;
}
// Runs once an object's last strong reference goes, which is how a test sees that the export table
// let go.
void onDestroy(void*) {
    gDestroyed.fetch_add(1);
}
binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}

// The class is defined on the first call and shared from then on, so each counted object has the
// same AIBinder_Class.
const AIBinder_Class* countedClass() {
    static const AIBinder_Class* clazz =
        AIBinder_Class_define("quelt.test.ICounted", onCreate, onDestroy, onTransact);
    return clazz;
}

// The table takes a plain function as its callback, so the holders it reports are collected in a
// global. A test that reads this clears it first.
std::vector<pid_t> gNewHolders;
void noteHolder(pid_t holder) {
    gNewHolders.push_back(holder);
}

TEST(ExportTableTest, ObjectLivesWhileAnyHolderCountsIt) {
    gNewHolders.clear();
    ExportTable table(noteHolder);
    AIBinder* binder = AIBinder_new(countedClass(), nullptr);
    const int destroyedBefore = gDestroyed.load();

    // Counts are kept per holder under one token: these three adds leave 100 with two and 200 with
    // one. The callback hears of each holder once, so the second add for 100 reports nothing.
    const ObjectToken token = table.add(binder, 100);
    ASSERT_NE(token, 0u);
    EXPECT_EQ(table.add(binder, 100), token) << "one token per object";
    EXPECT_EQ(table.add(binder, 200), token);
    EXPECT_EQ(gNewHolders, (std::vector<pid_t>{100, 200}));
    EXPECT_EQ(table.countOf(token, 100), 2u);

    // Only the processes it was given to reach it.
    AIBinder* found = table.find(token, 100);
    EXPECT_EQ(found, binder);
    // find() hands out a strong reference of its own. Without this decrement the object would
    // outlive the table's hold and the destroy checks below would fail.
    AIBinder_decStrong(found);
    EXPECT_EQ(table.find(token, 300), nullptr);
    EXPECT_EQ(table.find(token + 1, 100), nullptr);
    EXPECT_FALSE(table.release(token, 300, 1)) << "a stranger cannot release";

    AIBinder_decStrong(binder);  // only the table holds it now
    EXPECT_EQ(gDestroyed.load(), destroyedBefore);
    EXPECT_TRUE(table.release(token, 100, 1));
    EXPECT_EQ(table.countOf(token, 100), 1u);
    // Only one count is left for 100, so releasing 5 stops at zero and takes nothing from 200. 100
    // can no longer find the object, yet it stays alive on 200's count.
    EXPECT_TRUE(table.release(token, 100, 5)) << "more than held releases what is held";
    EXPECT_EQ(table.find(token, 100), nullptr);
    EXPECT_EQ(gDestroyed.load(), destroyedBefore);
    table.holderGone(200);
    EXPECT_EQ(gDestroyed.load(), destroyedBefore + 1) << "the last holder's death frees it";
    EXPECT_EQ(table.size(), 0u);

    // Exported again after it was let go: a fresh token, never the old one.
    AIBinder* again = AIBinder_new(countedClass(), nullptr);
    // The allocator may place this object at the address of the destroyed one, so a token derived
    // from the pointer could repeat.
    const ObjectToken second = table.add(again, 100);
    EXPECT_NE(second, token);
    AIBinder_decStrong(again);
}

// Passing on: B (100) holds the object and grants it to C (200); the object lives while any
// grant waits, only the grantee settles a grant and only the grantor withdraws one, and every
// way a grant ends (taken and released, refused, cancelled, the grantee's death, the
// grantor's death unsettled) leaves nothing counted.
TEST(ExportTableTest, GrantsKeepTheObjectUntilSettledAndLeaveNothingBehind) {
    constexpr pid_t kB = 100, kC = 200, kD = 300;
    struct Case {
        const char* name;
        std::function<void(ExportTable&, ObjectToken)> end;  // after the grant, with B gone
    };
    const Case cases[] = {
        {"taken, then released",
         [](ExportTable& t, ObjectToken token) {
             EXPECT_TRUE(t.settle(token, kC, kB, true, 1));
             EXPECT_EQ(t.countOf(token, kC), 1u);
             EXPECT_EQ(t.grantsTo(token, kC), 0u);
             EXPECT_TRUE(t.release(token, kC, 1));
         }},
        {"released before its settle came",
         [](ExportTable& t, ObjectToken token) {
             EXPECT_TRUE(t.release(token, kC, 1));
             EXPECT_FALSE(t.settle(token, kC, kB, true, 1)) << "nothing left to take";
         }},
        {"refused",
         [](ExportTable& t, ObjectToken token) { EXPECT_TRUE(t.settle(token, kC, kB, false, 1)); }},
        {"the grantee died", [](ExportTable& t, ObjectToken) { t.holderGone(kC); }},
        {"the grantor died and it was never settled",
         [](ExportTable& t, ObjectToken token) {
             t.holderGone(kB);
             EXPECT_TRUE(t.dropOrphanGrants(std::chrono::steady_clock::now()))
                 << "it waits for the grantee a while";
             EXPECT_EQ(t.grantsTo(token, kC), 1u);
             EXPECT_FALSE(t.dropOrphanGrants(std::chrono::steady_clock::now() +
                                             std::chrono::milliseconds(kOrphanGrantMillis + 1)));
         }},
        {"the grantor died, the grantee took it in time",
         [](ExportTable& t, ObjectToken token) {
             t.holderGone(kB);
             EXPECT_TRUE(t.settle(token, kC, kB, true, 1));
             EXPECT_FALSE(t.dropOrphanGrants(std::chrono::steady_clock::now() +
                                             std::chrono::milliseconds(kOrphanGrantMillis + 1)));
             EXPECT_EQ(t.countOf(token, kC), 1u);
             t.holderGone(kC);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gNewHolders.clear();
        ExportTable table(noteHolder);
        AIBinder* binder = AIBinder_new(countedClass(), nullptr);
        const ObjectToken token = table.add(binder, kB);
        AIBinder_decStrong(binder);
        const int destroyedBefore = gDestroyed.load();

        // Only a holder grants, never to itself; a stranger neither settles nor cancels.
        EXPECT_EQ(table.grant(token, kD, kC), ExportTable::Grant::kNotHeld);
        EXPECT_EQ(table.grant(token, kB, kB), ExportTable::Grant::kNotHeld);
        EXPECT_EQ(table.grant(token, kB, kC), ExportTable::Grant::kGranted);
        EXPECT_EQ(gNewHolders, (std::vector<pid_t>{kB, kC})) << "the grantee is watched";
        EXPECT_EQ(table.countOf(token, kC), 0u) << "a grant is no holding yet";
        EXPECT_EQ(table.grantsTo(token, kC), 1u);
        EXPECT_FALSE(table.settle(token, kD, kB, true, 1));
        EXPECT_FALSE(table.cancel(token, kD, kC, 1));
        // The grantee reaches it at once, and may pass it on before settling.
        AIBinder* found = table.find(token, kC);
        EXPECT_EQ(found, binder);
        AIBinder_decStrong(found);
        EXPECT_EQ(table.grant(token, kC, kD), ExportTable::Grant::kGranted);
        EXPECT_TRUE(table.cancel(token, kC, kD, 1));

        // The grantor lets its own reference go: the grant keeps the object.
        EXPECT_TRUE(table.release(token, kB, 1));
        EXPECT_EQ(gDestroyed.load(), destroyedBefore);
        c.end(table, token);
        EXPECT_EQ(gDestroyed.load(), destroyedBefore + 1);
        EXPECT_EQ(table.size(), 0u);
        EXPECT_EQ(table.find(token, kC), nullptr);
    }
}

// A holder's release may reach the owner before the frame in which it handed the object back:
// the object is still found for that holder, while the binder lives, whether others keep the
// export or it has ended; never for a process it was not given to, nor once the holder died.
TEST(ExportTableTest, AnObjectHandedBackIsFoundAfterItsHoldersRelease) {
    constexpr pid_t kB = 100, kC = 200, kStranger = 300;
    ExportTable table;
    AIBinder* binder = AIBinder_new(countedClass(), nullptr);
    const ObjectToken token = table.add(binder, kB);
    ASSERT_EQ(table.add(binder, kC), token);
    const auto handedBack = [&](pid_t by) {
        AIBinder* found = table.returned(token, by);
        if (found != nullptr) AIBinder_decStrong(found);
        return found == binder;
    };
    EXPECT_TRUE(handedBack(kB)) << "held now";
    EXPECT_FALSE(handedBack(kStranger));

    EXPECT_TRUE(table.release(token, kB, 1));
    EXPECT_EQ(table.find(token, kB), nullptr) << "calls on it are not honoured";
    EXPECT_TRUE(handedBack(kB)) << "C keeps the export";
    EXPECT_TRUE(table.release(token, kC, 1));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(handedBack(kB)) << "the export ended, the binder lives";
    EXPECT_TRUE(handedBack(kC));
    EXPECT_FALSE(handedBack(kStranger));
    EXPECT_EQ(table.size(), 0u) << "handing it back counts nothing";

    table.holderGone(kC);
    EXPECT_FALSE(handedBack(kC)) << "its pid may be another process's now";
    const int destroyedBefore = gDestroyed.load();
    AIBinder_decStrong(binder);
    EXPECT_EQ(gDestroyed.load(), destroyedBefore + 1) << "the memory keeps no strong reference";
    EXPECT_EQ(table.returned(token, kB), nullptr);
}

TEST(ExportTableTest, AGrantorHasABoundedNumberOfGrantsAndGranteesWaiting) {
    ExportTable table;
    AIBinder* binder = AIBinder_new(countedClass(), nullptr);
    const ObjectToken token = table.add(binder, 1);
    for (size_t i = 0; i < kMaxPendingGrantsPerPeer; ++i) {
        ASSERT_EQ(table.grant(token, 1, 2), ExportTable::Grant::kGranted);
    }
    EXPECT_EQ(table.grant(token, 1, 3), ExportTable::Grant::kTooMany);
    EXPECT_TRUE(table.settle(token, 2, 1, false, 1));
    EXPECT_EQ(table.grant(token, 1, 3), ExportTable::Grant::kGranted) << "room again";
    table.holderGone(2);
    table.holderGone(3);
    EXPECT_EQ(table.grant(token, 1, 4), ExportTable::Grant::kGranted)
        << "the grants to the dead went from the grantor's count";
    table.holderGone(4);
    // Grantees, each watched from its grant on, are bounded too.
    for (pid_t grantee = 10; grantee < 10 + static_cast<pid_t>(kMaxPendingGranteesPerPeer);
         ++grantee) {
        ASSERT_EQ(table.grant(token, 1, grantee), ExportTable::Grant::kGranted);
    }
    EXPECT_EQ(table.grant(token, 1, 9), ExportTable::Grant::kTooMany);
    EXPECT_EQ(table.grant(token, 1, 10), ExportTable::Grant::kGranted) << "one already named";
    AIBinder_decStrong(binder);
    table.holderGone(1);
    for (pid_t grantee = 10; grantee < 10 + static_cast<pid_t>(kMaxPendingGranteesPerPeer);
         ++grantee) {
        table.holderGone(grantee);
    }
    EXPECT_EQ(table.size(), 0u);
}

TEST(ExportTableTest, TokensAreNotSequential) {
    ExportTable table;
    std::set<ObjectToken> tokens;
    std::vector<AIBinder*> binders;
    for (int i = 0; i < 64; ++i) {
        AIBinder* b = AIBinder_new(countedClass(), nullptr);
        binders.push_back(b);
        tokens.insert(table.add(b, 1));
    }
    EXPECT_EQ(tokens.size(), 64u);
    EXPECT_EQ(tokens.count(0), 0u);
    // Random 64-bit values: no two within a small distance of each other.
    ObjectToken last = 0;
    int close = 0;
    for (ObjectToken t : tokens) {
        // The set iterates in ascending order, so comparing neighbours covers every pair and the
        // unsigned difference cannot wrap. The first token has no predecessor and is skipped
        // through last == 0.
        if (last != 0 && t - last < 1024) ++close;
        last = t;
    }
    EXPECT_EQ(close, 0);
    for (AIBinder* b : binders) AIBinder_decStrong(b);
    // The test's references went in the loop above, so dropping holder 1 releases the remaining
    // counts of all 64 objects at once.
    table.holderGone(1);
}

// A binder exported again after every holder let go of it goes under the token it had, so
// that what holders remember of the object (its descriptor) stays right; another binder, or
// the same one once many others have been let go since, gets a token of its own.
TEST(ExportTableTest, ABinderExportedAgainKeepsItsToken) {
    ExportTable table;
    AIBinder* callback = AIBinder_new(countedClass(), nullptr);
    const ObjectToken first = table.add(callback, 1);
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(table.release(first, 1, 1));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.add(callback, 2), first);
    EXPECT_EQ(table.countOf(first, 2), 1u);
    EXPECT_EQ(table.countOf(first, 1), 0u);  // the earlier holder holds nothing of it now
    EXPECT_EQ(table.find(first, 1), nullptr);
    ASSERT_TRUE(table.release(first, 2, 1));

    std::vector<AIBinder*> others;
    std::set<ObjectToken> tokens = {first};
    for (size_t i = 0; i < kRetiredTokens; ++i) {
        others.push_back(AIBinder_new(countedClass(), nullptr));
        const ObjectToken t = table.add(others.back(), 1);
        EXPECT_TRUE(tokens.insert(t).second) << "token reused for another binder";
        ASSERT_TRUE(table.release(t, 1, 1));
    }
    EXPECT_EQ(tokens.count(table.add(callback, 1)), 0u);
    table.holderGone(1);
    for (AIBinder* b : others) AIBinder_decStrong(b);
    AIBinder_decStrong(callback);
}

// Tokens are drawn ahead in a pool; a forked child that kept its parent's would hand out the
// very tokens the parent is about to.
TEST(ExportTableTest, AForkedChildDrawsTokensOfItsOwn) {
    ASSERT_NE(drawToken(), 0u);  // the pool is full of tokens to come
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        ObjectToken drawn[kTokensPerDraw];
        for (ObjectToken& t : drawn) t = drawToken();
        const bool sent = write(pipeFds[1], drawn, sizeof drawn) == sizeof drawn;
        _exit(sent ? 0 : 1);
    }
    close(pipeFds[1]);
    std::set<ObjectToken> parent;
    for (size_t i = 0; i < kTokensPerDraw; ++i) parent.insert(drawToken());
    ObjectToken drawn[kTokensPerDraw];
    size_t got = 0;
    while (got < sizeof drawn) {
        const ssize_t n =
            read(pipeFds[0], reinterpret_cast<char*>(drawn) + got, sizeof drawn - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, sizeof drawn);
    int shared = 0;
    for (ObjectToken t : drawn) shared += parent.count(t) != 0 ? 1 : 0;
    EXPECT_EQ(shared, 0);
    EXPECT_EQ(parent.count(0), 0u);
}

struct SentRelease {
    std::string endpoint;
    ObjectToken token;
    uint64_t count;
    bool operator==(const SentRelease& o) const {
        return endpoint == o.endpoint && token == o.token && count == o.count;
    }
};
std::vector<SentRelease> gReleases;
void noteRelease(const std::string& endpoint, ObjectToken token, uint64_t count) {
    gReleases.push_back(SentRelease{endpoint, token, count});
}

TEST(ImportTableTest, OneBinderPerObjectAndEveryReceiptGoesBack) {
    gReleases.clear();
    ImportTable table(noteRelease);
    AIBinder* made = AIBinder_new(countedClass(), nullptr);
    int makes = 0;
    auto make = [&] {
        ++makes;
        AIBinder_incStrong(made);
        return made;
    };
    AIBinder* first = table.importObject("@obj-7-a", 5, 7, make);
    AIBinder* second = table.importObject("@obj-7-a", 5, 7, make);
    EXPECT_EQ(first, made);
    EXPECT_EQ(second, made) << "the live import is reused";
    EXPECT_EQ(makes, 1);
    AIBinder_decStrong(first);
    AIBinder_decStrong(second);

    AIBinder* stranger = AIBinder_new(countedClass(), nullptr);
    table.importGone("@obj-7-a", 5, stranger);
    EXPECT_TRUE(gReleases.empty()) << "another binder under the key leaves the import alone";
    table.importGone("@obj-7-a", 5, made);
    EXPECT_EQ(gReleases, (std::vector<SentRelease>{{"@obj-7-a", 5, 2}}));
    AIBinder_decStrong(stranger);
    AIBinder_decStrong(made);
}

TEST(ImportTableTest, AnOwnerCannotMakeThisProcessHoldMoreThanItsShare) {
    gReleases.clear();
    ImportTable table(noteRelease);
    struct Held {
        std::string endpoint;
        ObjectToken token;
        AIBinder* binder;
    };
    std::vector<Held> held;
    auto import = [&](pid_t owner, ObjectToken token) {
        const std::string endpoint = "@obj-" + std::to_string(owner) + "-a";
        return table.importObject(endpoint, token, owner, [&] {
            held.push_back(Held{endpoint, token, AIBinder_new(countedClass(), nullptr)});
            AIBinder_incStrong(held.back().binder);
            return held.back().binder;
        });
    };
    for (ObjectToken t = 1; t <= kMaxImportsPerPeer; ++t) {
        AIBinder* binder = import(7, t);
        ASSERT_NE(binder, nullptr) << t;
        AIBinder_decStrong(binder);
    }
    const size_t made = held.size();
    EXPECT_EQ(import(7, kMaxImportsPerPeer + 1), nullptr);
    EXPECT_EQ(held.size(), made) << "refused before a binder is made";
    AIBinder* other = import(8, 1);
    EXPECT_NE(other, nullptr) << "the bound is per owner";
    AIBinder_decStrong(other);

    table.importGone(held[0].endpoint, held[0].token, held[0].binder);
    AIBinder* room = import(7, kMaxImportsPerPeer + 1);
    EXPECT_NE(room, nullptr) << "a gone import makes room";
    AIBinder_decStrong(room);

    for (size_t i = 1; i < held.size(); ++i) {
        table.importGone(held[i].endpoint, held[i].token, held[i].binder);
    }
    EXPECT_EQ(gReleases.size(), held.size()) << "every import's receipt went back";
    for (const Held& h : held) AIBinder_decStrong(h.binder);
}

TEST(ObjectSectionTest, RoundTripsAndMalformedSectionsFail) {
    const std::vector<WireObject> objects = {
        {0, ObjectKind::kSenderOwned, 0x1122334455667788ull, ""},
        {8, ObjectKind::kReceiverOwned, 42, ""},
        {16, ObjectKind::kReceiverPublished, 0, "quelt.test.IProbe%2Fa.sock"},
        {24, ObjectKind::kReceiverPublished, 0, "b.sock"},
        {32, ObjectKind::kThirdOwned, 77, "@obj-34-beef"},
        {40, ObjectKind::kThirdPublished, 56, "c.sock"},
    };
    std::vector<uint8_t> bytes;
    encodeObjects(objects, "@obj-12-abcdef", &bytes);
    const size_t section = bytes.size();
    bytes.resize(section + 48);  // the parcel: six object places
    size_t consumed = 0;
    std::vector<WireObject> got;
    std::string endpoint;
    ASSERT_EQ(decodeObjects(bytes.data(), bytes.size(), &consumed, &got, &endpoint),
              ObjectsError::kNone);
    EXPECT_EQ(consumed, section);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].token, 0x1122334455667788ull);
    EXPECT_EQ(got[1].kind, ObjectKind::kReceiverOwned);
    EXPECT_EQ(got[2].name, "quelt.test.IProbe%2Fa.sock");
    EXPECT_EQ(got[3].name, "b.sock");
    EXPECT_EQ(got[4].kind, ObjectKind::kThirdOwned);
    EXPECT_EQ(got[4].token, 77u);
    EXPECT_EQ(got[4].name, "@obj-34-beef");
    EXPECT_EQ(got[5].token, 56u);
    EXPECT_EQ(got[5].name, "c.sock");
    EXPECT_EQ(endpoint, "@obj-12-abcdef");

    // Parcels without binders take a short path, which must write the same section.
    std::vector<uint8_t> none(kNoObjectsSize);
    encodeNoObjects(none.data());
    std::vector<uint8_t> general;
    encodeObjects({}, "", &general);
    EXPECT_EQ(none, general);
    ASSERT_EQ(decodeObjects(none.data(), none.size(), &consumed, &got, &endpoint),
              ObjectsError::kNone);
    EXPECT_EQ(consumed, none.size());
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(endpoint.empty());

    auto entry = [](uint32_t offset, uint32_t kind) {
        std::vector<uint8_t> e(kObjectEntrySize);
        putU32(e.data(), offset);
        putU32(e.data() + 4, kind);
        return e;
    };
    auto section2 = [](std::vector<std::vector<uint8_t>> entries, std::string name, size_t parcel) {
        std::vector<uint8_t> out(4);
        putU32(out.data(), static_cast<uint32_t>(entries.size()));
        for (auto& e : entries) out.insert(out.end(), e.begin(), e.end());
        if (!name.empty()) {
            std::vector<uint8_t> n(4);
            putU32(n.data(), static_cast<uint32_t>(name.size()));
            out.insert(out.end(), n.begin(), n.end());
            out.insert(out.end(), name.begin(), name.end());
        }
        out.resize(out.size() + parcel);
        return out;
    };
    // One third process's object at 0 of `kind` and `token`, its name in the list after.
    auto third = [](uint32_t kind, uint64_t token, const std::string& name) {
        constexpr size_t kHead = 4 + kObjectEntrySize + 8;
        std::vector<uint8_t> out(kHead + name.size() + 8);
        putU32(out.data(), 1);
        putU32(out.data() + 8, kind);
        putU64(out.data() + 12, token);
        putU32(out.data() + 4 + kObjectEntrySize, 1);
        putU32(out.data() + 8 + kObjectEntrySize, static_cast<uint32_t>(name.size()));
        for (size_t i = 0; i < name.size(); ++i) out[kHead + i] = static_cast<uint8_t>(name[i]);
        return out;
    };
    std::vector<uint8_t> tooMany(4);
    putU32(tooMany.data(), static_cast<uint32_t>(kMaxObjectsPerParcel + 1));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        ObjectsError want;
    };
    const Case cases[] = {
        {"no count", {1, 0}, ObjectsError::kTruncated},
        {"entries past the end", {2, 0, 0, 0, 1}, ObjectsError::kTruncated},
        {"too many", tooMany, ObjectsError::kTooMany},
        {"unknown kind", section2({entry(0, 6)}, "", 8), ObjectsError::kBadKind},
        {"third process's name missing", section2({entry(0, 4)}, "", 8), ObjectsError::kBadName},
        {"third owner's endpoint a path", third(4, 7, "../x"), ObjectsError::kBadEndpoint},
        {"third owner's endpoint too long", third(4, 7, std::string(kMaxEndpointName + 1, 'a')),
         ObjectsError::kBadEndpoint},
        {"third object of token 0", third(4, 0, "@obj-3-ab"), ObjectsError::kBadToken},
        {"third service a path", third(5, 7, "a/b.sock"), ObjectsError::kBadName},
        {"third service's pid out of range", third(5, 0x80000000ull, "a.sock"),
         ObjectsError::kBadToken},
        {"unaligned", section2({entry(2, 2)}, "", 16), ObjectsError::kBadOffset},
        {"overlapping", section2({entry(0, 2), entry(4, 2)}, "", 16), ObjectsError::kBadOffset},
        {"repeated", section2({entry(8, 2), entry(8, 2)}, "", 16), ObjectsError::kBadOffset},
        {"out of order", section2({entry(8, 2), entry(0, 2)}, "", 16), ObjectsError::kBadOffset},
        {"past the parcel", section2({entry(8, 2)}, "", 12), ObjectsError::kBadOffset},
        {"far past the parcel", section2({entry(0xfffffff8u, 2)}, "", 8), ObjectsError::kBadOffset},
        {"sender's object without endpoint", section2({entry(0, 1)}, "", 0),
         ObjectsError::kTruncated},
        {"endpoint with a slash", section2({entry(0, 1)}, "../x", 8), ObjectsError::kBadEndpoint},
        {"endpoint too long", section2({entry(0, 1)}, std::string(kMaxEndpointName + 1, 'a'), 8),
         ObjectsError::kBadEndpoint},
        {"service name missing", section2({entry(0, 3)}, "", 8), ObjectsError::kBadName},
        {"sender's object of token 0", section2({entry(0, 1)}, "@obj-12-ab", 8),
         ObjectsError::kBadToken},
        {"receiver's object of token 0", section2({entry(0, 2)}, "", 8), ObjectsError::kBadToken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<WireObject> untouched = {{4, ObjectKind::kSenderOwned, 9, ""}};
        std::string name = "kept";
        EXPECT_EQ(decodeObjects(c.bytes.data(), c.bytes.size(), &consumed, &untouched, &name),
                  c.want);
        EXPECT_EQ(untouched.size(), 1u);
        EXPECT_EQ(name, "kept");
    }
}

TEST(ObjectSectionTest, ServiceNamesAreFileNamesOnly) {
    for (const char* name : {"../x.sock", "/abs.sock", ".hidden", "a/b.sock", "nul\0.sock"}) {
        SCOPED_TRACE(name);
        // strlen stops at the NUL inside the last name, so the length is extended past it to get
        // the NUL into the text. Reading name[3] is in bounds because each name has at least three
        // characters before its terminator.
        const std::string text(name, strlen(name) + (name[3] == '\0' ? 5 : 0));
        std::vector<uint8_t> bytes;
        // The encoder writes the name as given, so the refusal comes from the decoder.
        encodeObjects({{0, ObjectKind::kReceiverPublished, 0, text}}, "", &bytes);
        // Room for the one object place at offset 0; without it the offset would be out of range
        // as well.
        bytes.resize(bytes.size() + 8);
        size_t consumed = 0;
        std::vector<WireObject> got;
        std::string endpoint;
        EXPECT_EQ(decodeObjects(bytes.data(), bytes.size(), &consumed, &got, &endpoint),
                  ObjectsError::kBadName);
    }
}

TEST(ObjectSectionTest, BinderOffAWordBoundaryFailsItsParcel) {
    // Bytes unmarshalled at an odd length put the binder written next off a word boundary,
    // where no receiver takes it: the parcel fails before anything is counted for the peer.
    AIBinder* binder = AIBinder_new(countedClass(), nullptr);
    AParcel* parcel = AParcel_create();
    const uint8_t odd[3] = {1, 2, 3};
    ASSERT_EQ(AParcel_unmarshal(parcel, odd, sizeof odd), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel, binder), STATUS_OK);
    std::vector<uint8_t> out = {7};
    const size_t exported = Endpoint::get().exports().size();
    EXPECT_EQ(encodeParcelObjects(parcel, 4242, &out), STATUS_BAD_VALUE);
    EXPECT_EQ(out, std::vector<uint8_t>{7});
    EXPECT_EQ(Endpoint::get().exports().size(), exported);
    AParcel_delete(parcel);
    AIBinder_decStrong(binder);
}

}  // namespace
