// The reference service's operations, called on the object and through a proxy over its own
// binder (so that statuses and messages cross the parcel encoding), on both stores.
#include <aidl/vendor/quelt/hardware/touch/BpQueltTouch.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <test_support/scratch_dir.h>

#include "fd_text.h"
#include "fifo_release.h"
#include "node_store.h"
#include "touch_service.h"

namespace quelt::tools {
namespace {

using aidl::vendor::quelt::hardware::touch::BpQueltTouch;
using aidl::vendor::quelt::hardware::touch::IQueltTouch;
using aidl::vendor::quelt::hardware::touch::QueltTouchInfo;

// Runs the touch service's operations and checks return values, error statuses, messages and the
// dump text. The parameterised tests run on a memory store and on a file store, calling the object
// itself or a proxy around its binder, and must see the same results in all four setups. SetUp
// builds store, service and client in that order, TearDown releases them in reverse. The later
// tests build a service by hand to look at the default nodes and at damaged store directories, and
// the last one checks the dump's escaping alone.
enum class StoreKind { kMemory, kFiles };
enum class Path { kDirect, kProxy };

struct Setup {
    StoreKind store;
    Path path;
};

// Tests call through client_ and so do not know which setup they run in; service_ is held to keep
// the object and to compare against.
class TouchServiceTest : public ::testing::TestWithParam<Setup> {
  protected:
    void SetUp() override {
        std::unique_ptr<NodeStore> store;
        if (GetParam().store == StoreKind::kFiles) {
            dir_ = std::make_unique<quelt_test::ScratchDir>("quelt-service-test");
            // A fatal failure in SetUp makes gtest skip the test body, so the tests need not check
            // for a missing store themselves.
            ASSERT_TRUE(dir_->ok());
            StoreDirError err;
            store = openFileNodeStore(dir_->path(), &err);
            ASSERT_NE(store, nullptr) << describeStoreDirError(dir_->path(), err);
        } else {
            // The empty list matters: without it the memory store would begin with the default
            // nodes, and counts such as the 2 from initialize() would differ from the file
            // store's.
            store = makeMemoryNodeStore({});
        }
        service_ = ndk::SharedRefBase::make<TouchService>(std::move(store), "touch-under-test");
        if (GetParam().path == Path::kProxy) {
            // The proxy is built by hand because fromBinder, given a binder of this same process,
            // returns the object itself and nothing would pass through a parcel.
            client_ = ndk::SharedRefBase::make<BpQueltTouch>(service_->asBinder());
        } else {
            client_ = IQueltTouch::fromBinder(service_->asBinder());
            // Makes sure that the direct setup really is direct.
            ASSERT_EQ(client_.get(), service_.get());
        }
    }
    // The client lets go of the service first, then the service goes with its store, and only then
    // is the directory removed that the store was using.
    void TearDown() override {
        client_.reset();
        service_.reset();
        dir_.reset();
    }

    // Uses a fresh memory file for each call, so threads may dump at the same time. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    std::string dump() {
        int fd = memfd_create("dump", MFD_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(client_->dump(fd, nullptr, 0), STATUS_OK);
        // Writing the dump left the shared file offset at the end, so reading has to start again
        // from the first byte.
        std::string text = quelt_test::readFromStart(fd);
        close(fd);
        return text;
    }

    std::unique_ptr<quelt_test::ScratchDir> dir_;  // the file store's, when there is one
    std::shared_ptr<TouchService> service_;
    std::shared_ptr<IQueltTouch> client_;
};

TEST_P(TouchServiceTest, NodesAreWrittenReadAndReported) {
    // No operation is expected to return -7, so the 0 below must have been written by the call.
    int32_t r = -7;
    ASSERT_TRUE(client_->isTouchNodeSupport(5, 6, &r).isOk());
    EXPECT_EQ(r, 0);
    ASSERT_TRUE(client_->touchWriteNodeFile(5, 6, "abc", &r).isOk());
    // The result of a write is the number of bytes stored, 3 for "abc".
    EXPECT_EQ(r, 3);
    ASSERT_TRUE(client_->isTouchNodeSupport(5, 6, &r).isOk());
    EXPECT_EQ(r, 1);
    // The same numbers swapped are another node, which shows that the arguments keep their order
    // on the way to the store.
    ASSERT_TRUE(client_->isTouchNodeSupport(6, 5, &r).isOk());
    EXPECT_EQ(r, 0);

    std::string s;
    ASSERT_TRUE(client_->touchReadNodeFile(5, 6, &s).isOk());
    EXPECT_EQ(s, "abc");

    // The write must have taken effect when the call returns, as the next read has to see it.
    // Empty data replaces "abc" but does not remove the node.
    ASSERT_TRUE(client_->touchWriteNodeFileOneWay(5, 6, "").isOk());
    s = "stale";
    ASSERT_TRUE(client_->touchReadNodeFile(5, 6, &s).isOk());
    EXPECT_EQ(s, "");

    // 4094 letters and one character of two bytes in UTF-8 make exactly 4096 bytes but only 4095
    // characters: the limit and the returned count go by bytes.
    const std::string full = std::string(kMaxNodeDataBytes - 2, 'f') + "\xc3\xa9";
    ASSERT_TRUE(client_->touchWriteNodeFile(INT32_MIN, INT32_MAX, full, &r).isOk());
    EXPECT_EQ(r, static_cast<int32_t>(kMaxNodeDataBytes));
    ASSERT_TRUE(client_->touchReadNodeFile(INT32_MIN, INT32_MAX, &s).isOk());
    EXPECT_EQ(s, full);

    ASSERT_TRUE(client_->initialize(&r).isOk());
    // initialize() returns the number of nodes: (5, 6), which counts although it is empty, and the
    // one with the extreme numbers.
    EXPECT_EQ(r, 2);

    ASSERT_TRUE(client_->getInterfaceVersion(&r).isOk());
    // This 2 is the interface version and has nothing to do with the node count above.
    EXPECT_EQ(r, 2);
    ASSERT_TRUE(client_->getInterfaceHash(&s).isOk());
    EXPECT_EQ(s, IQueltTouch::hash);
}

TEST_P(TouchServiceTest, ErrorsCarryTheirKindAndAMessage) {
    // 4097 bytes, one over the limit, which is the number the messages below have to quote.
    const std::string over(kMaxNodeDataBytes + 1, 'o');
    int32_t r = 0;
    ASSERT_TRUE(client_->touchWriteNodeFile(1, 1, "kept", &r).isOk());

    QueltTouchInfo bigInfo;
    bigInfo.strValue = over;
    // Every call gets a place for a number and one for a string and uses at most one of them, so a
    // single loop can check both for changes. serviceError is 0 where the exception is not
    // EX_SERVICE_SPECIFIC.
    const struct {
        const char* name;
        std::function<ndk::ScopedAStatus(int32_t*, std::string*)> call;
        binder_exception_t exception;
        int32_t serviceError;
        const char* message;
    } cases[] = {
        {"read absent",
         [&](int32_t*, std::string* s) { return client_->touchReadNodeFile(9, -9, s); },
         EX_SERVICE_SPECIFIC, kErrorNoSuchNode, "no touch node (9, -9)"},
        {"write oversize",
         [&](int32_t* i, std::string*) { return client_->touchWriteNodeFile(1, 1, over, i); },
         EX_ILLEGAL_ARGUMENT, 0, "node data of 4097 bytes is over the limit of 4096 bytes"},
        {"oneway oversize",
         [&](int32_t*, std::string*) { return client_->touchWriteNodeFileOneWay(1, 1, over); },
         EX_ILLEGAL_ARGUMENT, 0, "over the limit of 4096 bytes"},
        {"bt oversize",
         [&](int32_t* i, std::string*) { return client_->touchWriteBtInfo(1, 1, over, i); },
         EX_ILLEGAL_ARGUMENT, 0, "Bluetooth info of 4097 bytes"},
        {"notify oversize",
         [&](int32_t* i, std::string*) { return client_->touchNotifyClient(1, bigInfo, i); },
         EX_ILLEGAL_ARGUMENT, 0, "strValue of 4097 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Markers: a call that fails must leave its output arguments alone, whether it is made
        // directly or through the proxy.
        int32_t i = 1234;
        std::string s = "untouched";
        ndk::ScopedAStatus st = c.call(&i, &s);
        EXPECT_EQ(st.getExceptionCode(), c.exception);
        EXPECT_EQ(st.getServiceSpecificError(), c.serviceError);
        // Only a part of the message is compared, so the wording around it may change.
        EXPECT_NE(std::string(st.getMessage()).find(c.message), std::string::npos)
            << st.getMessage();
        EXPECT_EQ(i, 1234);
        EXPECT_EQ(s, "untouched");
    }
    std::string s;
    ASSERT_TRUE(client_->touchReadNodeFile(1, 1, &s).isOk());
    // The refused oversize calls were aimed at (1, 1), and its first value must have survived
    // them.
    EXPECT_EQ(s, "kept");
    // Asking for an absent node must not have created it.
    ASSERT_TRUE(client_->isTouchNodeSupport(9, -9, &r).isOk());
    EXPECT_EQ(r, 0);
}

TEST_P(TouchServiceTest, DumpShowsNodesHistoryAndCounters) {
    int32_t r = 0;
    std::string s;
    // Nine bytes: four letters, a newline, a quote, q, a quote and the byte 1. The dump has to
    // give the count before escaping and still keep the node on one line.
    ASSERT_TRUE(client_->touchWriteNodeFile(-1, 2, "line\n\"q\"\x01", &r).isOk());
    // Longer than the 64 characters the dump shows, so it must appear cut, with dots, next to its
    // true size of 200.
    ASSERT_TRUE(client_->touchWriteNodeFile(3, 4, std::string(200, 'z'), &r).isOk());
    // A read that fails on purpose: it becomes the second 1 in the "touchReadNodeFile 1 1" line,
    // where calls are followed by failures.
    EXPECT_FALSE(client_->touchReadNodeFile(7, 7, &s).isOk());
    // One more than the history keeps, so the oldest entry drops out.
    for (size_t i = 1; i <= kHistoryDepth + 1; ++i) {
        ASSERT_TRUE(
            client_->touchWriteBtInfo(0, static_cast<int32_t>(i), "bt" + std::to_string(i), &r)
                .isOk());
        // The return value counts what was received so far, not what is kept, so it goes on past
        // kHistoryDepth.
        EXPECT_EQ(r, static_cast<int32_t>(i));
        QueltTouchInfo info;
        info.strValue = "ev" + std::to_string(i);
        // The extreme values show that the numbers reach the dump without being narrowed on the
        // way.
        info.longValue = INT64_MIN;
        info.intValue1 = static_cast<int32_t>(i);
        info.intValue2 = -2;
        info.intValue3 = INT32_MAX;
        ASSERT_TRUE(client_->touchNotifyClient(40, info, &r).isOk());
        EXPECT_EQ(r, static_cast<int32_t>(i));
    }

    const std::string text = dump();
    const std::string last = std::to_string(kHistoryDepth + 1);
    for (const std::string& want : {
             // A loop over a braced list needs elements of one type, so plain literals are wrapped
             // in std::string to match the concatenated ones.
             std::string("touch-under-test\n"),
             std::string("  initialized: no\n"),
             std::string("nodes (2):\n"),
             std::string("  (-1, 2) 9 bytes \"line\\n\\\"q\\\"\\x01\"\n"),
             "  (3, 4) 200 bytes \"" + std::string(64, 'z') + "...\"\n",
             "bt info (" + last + " received, last " + std::to_string(kHistoryDepth) + " kept):\n",
             "  #" + last + " (0, " + last + ") \"bt" + last + "\"\n",
             "  #" + last + " arg1=40 strValue=\"ev" + last +
                 "\" longValue=-9223372036854775808 intValue1=" + last +
                 " intValue2=-2 intValue3=2147483647\n",
             std::string("  touchWriteNodeFile 2 0\n"),
             std::string("  touchReadNodeFile 1 1\n"),
             "  touchWriteBtInfo " + last + " 0\n",
             "  touchNotifyClient " + last + " 0\n",
             std::string("  initialize 0 0\n"),
         }) {
        EXPECT_NE(text.find(want), std::string::npos) << "missing: " << want << "\nin:\n" << text;
    }
    // The quotes are part of the search: without them, bt1 would also be found in bt10. Entry 1 is
    // the one pushed out by entry kHistoryDepth + 1.
    EXPECT_EQ(text.find("\"bt1\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"ev1\""), std::string::npos) << text;

    ASSERT_TRUE(client_->initialize(&r).isOk());
    // The earlier dump said "no" and listed initialize with 0 calls; a single successful call
    // turns the flag.
    EXPECT_NE(dump().find("  initialized: yes\n"), std::string::npos);
}

TEST_P(TouchServiceTest, ConcurrentCallsAreAllCounted) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it while the thread runs.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kRounds; ++i) {
                int32_t r = 0;
                std::string s;
                const std::string value = "t" + std::to_string(t) + "-" + std::to_string(i);
                // t % 2 sends six threads to only two nodes, three writers to each. Every thread
                // writes before it reads, so its read always finds a node.
                EXPECT_TRUE(client_->touchWriteNodeFile(t % 2, 0, value, &r).isOk());
                EXPECT_TRUE(client_->touchReadNodeFile(t % 2, 0, &s).isOk());
                // Another thread may have replaced the value in between; all that is certain is
                // that every value starts with 't'.
                EXPECT_EQ(s[0], 't');
                EXPECT_TRUE(client_->touchWriteBtInfo(t, i, value, &r).isOk());
                QueltTouchInfo info;
                info.strValue = value;
                EXPECT_TRUE(client_->touchNotifyClient(t, info, &r).isOk());
                EXPECT_TRUE(client_->isTouchNodeSupport(t, i, &r).isOk());
                // Four of the 40 rounds, 0, 10, 20 and 30, also dump, so the dump has to cope with
                // nodes, history and counters changing under it.
                if (i % 10 == 0) {
                    EXPECT_FALSE(dump().empty());
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // 6 threads times 40 rounds make 240 calls of each operation; a lost update in a counter would
    // give less.
    const std::string n = std::to_string(kThreads * kRounds);
    const std::string text = dump();
    for (const char* op : {"touchWriteNodeFile", "touchReadNodeFile", "touchWriteBtInfo",
                           "touchNotifyClient", "isTouchNodeSupport"}) {
        // The 0 at the end demands that none of the calls was counted as failed.
        EXPECT_NE(text.find(std::string("  ") + op + " " + n + " 0\n"), std::string::npos)
            << op << "\n"
            << text;
    }
    // The number received must be complete even though the history keeps only the last
    // kHistoryDepth entries.
    EXPECT_NE(text.find("bt info (" + n + " received"), std::string::npos) << text;
    EXPECT_NE(text.find("notifications (" + n + " received"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Stores, TouchServiceTest,
                         ::testing::Values(Setup{StoreKind::kMemory, Path::kDirect},
                                           Setup{StoreKind::kMemory, Path::kProxy},
                                           Setup{StoreKind::kFiles, Path::kDirect},
                                           Setup{StoreKind::kFiles, Path::kProxy}),
                         [](const ::testing::TestParamInfo<Setup>& p) {
                             // Gives names such as FilesProxy, so a failure shows at once which
                             // store and which way of calling it belongs to.
                             return std::string(p.param.store == StoreKind::kMemory ? "Memory"
                                                                                    : "Files") +
                                    (p.param.path == Path::kDirect ? "Direct" : "Proxy");
                         });

TEST(TouchServiceDefaultsTest, MemoryStoreStartsWithItsNodes) {
    // Called without a list here, unlike in the fixture, so the store begins with defaultNodes().
    auto service = ndk::SharedRefBase::make<TouchService>(makeMemoryNodeStore(), "x");
    int32_t r = 0;
    ASSERT_TRUE(service->initialize(&r).isOk());
    EXPECT_EQ(r, static_cast<int32_t>(defaultNodes().size()));
    for (const Node& n : defaultNodes()) {
        std::string s;
        ASSERT_TRUE(service->touchReadNodeFile(n.key.arg1, n.key.arg2, &s).isOk());
        EXPECT_EQ(s, n.data);
    }
}

TEST(TouchServiceDefaultsTest, UnusableFileStoreFailsWithServiceError) {
    // Declared before the service and therefore destroyed after it, so the directory outlasts the
    // store that uses it.
    const quelt_test::ScratchDir scratch("quelt-service-test");
    ASSERT_TRUE(scratch.ok());
    const std::string& dir = scratch.path();
    StoreDirError err;
    auto service = ndk::SharedRefBase::make<TouchService>(openFileNodeStore(dir, &err), "x");
    // A node file that outgrew the limit cannot be read, and makes the store unusable.
    std::system(("head -c 5000 /dev/zero > '" + dir + "/node_1_1'").c_str());
    std::string s;
    ndk::ScopedAStatus st = service->touchReadNodeFile(1, 1, &s);
    EXPECT_EQ(st.getExceptionCode(), EX_SERVICE_SPECIFIC);
    // A file of 5000 bytes is over the limit of 4096. The service reports a failure of the store,
    // distinct from the kErrorNoSuchNode it gives for an absent node.
    EXPECT_EQ(st.getServiceSpecificError(), kErrorStoreFailed);
    EXPECT_NE(std::string(st.getMessage()).find("reading node (1, 1)"), std::string::npos)
        << st.getMessage();
    // Bytes that binder cannot carry as a string are refused with a reason.
    std::system(("printf 'ok\\377' > '" + dir + "/node_2_2'").c_str());
    // The shell's printf turns \377 into the byte 0xff, which never occurs in UTF-8. The file is
    // well within the size limit, so only its content can be the reason.
    st = service->touchReadNodeFile(2, 2, &s);
    EXPECT_EQ(st.getServiceSpecificError(), kErrorStoreFailed);
    EXPECT_NE(std::string(st.getMessage()).find("node (2, 2) holds bytes that are not UTF-8"),
              std::string::npos)
        << st.getMessage();
    int32_t r = -1;
    st = service->initialize(&r);
    EXPECT_EQ(st.getServiceSpecificError(), kErrorStoreFailed);
    // Two nodes are broken by now; the message names (1, 1), the oversize one.
    EXPECT_NE(std::string(st.getMessage())
                  .find("node store unusable: node (1, 1): node data over 4096 bytes"),
              std::string::npos)
        << st.getMessage();
    // initialize() must not hand out a count when it fails.
    EXPECT_EQ(r, -1);
    // dump still shows every node, the broken one as such.
    const std::string text = service->dumpText();
    EXPECT_NE(text.find("  (1, 1) unreadable: node data over 4096 bytes\n"), std::string::npos)
        << text;
    // The dump can show what a read refuses, because it escapes the byte 0xff into plain text.
    EXPECT_NE(text.find("  (2, 2) 3 bytes \"ok\\xff\"\n"), std::string::npos) << text;
}

// What someone put into a store directory in a node's name that is not a file: a link to a
// file the service may read, a FIFO nobody writes to, a directory.
TEST(TouchServiceDefaultsTest, PlantedEntriesAreNodeErrorsNotContent) {
    const quelt_test::ScratchDir scratch("quelt-service-test");
    ASSERT_TRUE(scratch.ok());
    const std::string& dir = scratch.path();
    // The store gets a subdirectory of its own, which leaves the secret file outside it, where
    // only the link leads.
    const std::string store = dir + "/store";
    std::ofstream(dir + "/secret") << "top secret";
    StoreDirError err;
    auto service = ndk::SharedRefBase::make<TouchService>(openFileNodeStore(store, &err), "x");
    int32_t r = 0;
    // A sound node, to show that the broken ones do not hide it.
    ASSERT_TRUE(service->touchWriteNodeFile(0, 0, "fine", &r).isOk());
    ASSERT_EQ(symlink((dir + "/secret").c_str(), (store + "/node_1_1").c_str()), 0);
    ASSERT_EQ(mkfifo((store + "/node_2_2").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((store + "/node_3_3").c_str(), 0700), 0);

    // Only node_2_2 can block a reader, so its path is the one to release. The body ends before
    // the helper returns, so it may use r and service by reference.
    quelt_test::runReleasingFifo(store + "/node_2_2", [&] {
        for (int32_t a : {1, 2, 3}) {
            SCOPED_TRACE(a);
            const std::string node = "node (" + std::to_string(a) + ", " + std::to_string(a) + ")";
            std::string s;
            ndk::ScopedAStatus st = service->touchReadNodeFile(a, a, &s);
            EXPECT_EQ(st.getServiceSpecificError(), kErrorStoreFailed);
            // The whole message is compared, so it cannot carry a link target or any content
            // along.
            EXPECT_EQ(std::string(st.getMessage()), "reading " + node + ": not a regular file");
            EXPECT_EQ(s, "");
            st = service->isTouchNodeSupport(a, a, &r);
            // The check for support must report an error too; a plain 0 would claim that there is
            // nothing under this name.
            EXPECT_EQ(std::string(st.getMessage()), "checking " + node + ": not a regular file");
        }
        r = -1;
        ndk::ScopedAStatus st = service->initialize(&r);
        EXPECT_EQ(st.getServiceSpecificError(), kErrorStoreFailed);
        // (0, 0) is fine and (1, 1) is the first bad node in key order, so that is the one named.
        EXPECT_EQ(std::string(st.getMessage()),
                  "node store unusable: node (1, 1): not a regular file");
        EXPECT_EQ(r, -1);

        const std::string text = service->dumpText();
        for (const std::string& want : {
                 // Broken entries count as nodes in the dump: one readable and three unreadable
                 // make four.
                 std::string("nodes (4):\n"),
                 std::string("  (0, 0) 4 bytes \"fine\"\n"),
                 std::string("  (1, 1) unreadable: not a regular file\n"),
                 std::string("  (2, 2) unreadable: not a regular file\n"),
                 std::string("  (3, 3) unreadable: not a regular file\n"),
             }) {
            EXPECT_NE(text.find(want), std::string::npos) << "missing: " << want << "in:\n" << text;
        }
        // The word is in the name of the link's target as well as in its content, so this rules
        // out both.
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    });

    // Once the entries are gone, the store is usable again.
    for (const char* name : {"node_1_1", "node_2_2"}) unlink((store + "/" + name).c_str());
    // A directory needs rmdir, as unlink does not remove it.
    rmdir((store + "/node_3_3").c_str());
    // The same service object works again without being rebuilt, so the earlier failure was not
    // remembered. Only (0, 0) is left to count.
    ASSERT_TRUE(service->initialize(&r).isOk());
    EXPECT_EQ(r, 1);
}

TEST(EscapeForDumpTest, EscapesAndCuts) {
    EXPECT_EQ(escapeForDump("a\tb\\c", 64), "a\\tb\\\\c");
    // The length is given because the text starts with a zero byte. Bytes without a short escape
    // become \x and two lower-case hex digits.
    EXPECT_EQ(escapeForDump(std::string("\0\x7f\xc3", 3), 64), "\\x00\\x7f\\xc3");
    EXPECT_EQ(escapeForDump("abcdef", 3), "abc...");
    // Text of exactly the limit is left whole; the dots appear only when something was cut, as in
    // the line above.
    EXPECT_EQ(escapeForDump("abc", 3), "abc");
}

}  // namespace
}  // namespace quelt::tools
