// The node stores: names, limits, persistence, and what a crash in the middle of a write
// leaves behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <test_support/scratch_dir.h>

#include "node_store.h"

namespace quelt::tools {
namespace {

std::set<std::string> entriesOf(const std::string& dir) {
    std::set<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The store's directory for one test.
class TempDir : public quelt_test::ScratchDir {
  public:
    TempDir() : quelt_test::ScratchDir("quelt-store-test") {
        if (!ok()) std::abort();
    }
};

std::unique_ptr<NodeStore> openStore(const std::string& dir, WriteHook hook = nullptr) {
    int err = 0;
    auto store = openFileNodeStore(dir, &err, std::move(hook));
    EXPECT_NE(store, nullptr) << "errno " << err;
    return store;
}

TEST(NodeFileNameTest, CanonicalNamesOnly) {
    const struct {
        NodeKey key;
        const char* name;
    } names[] = {
        {{0, 0}, "node_0_0"},
        {{-1, 5}, "node_-1_5"},
        {{INT32_MIN, INT32_MIN}, "node_-2147483648_-2147483648"},
        {{INT32_MAX, INT32_MIN}, "node_2147483647_-2147483648"},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nodeFileName(c.key), c.name);
        NodeKey back{7, 7};
        ASSERT_TRUE(parseNodeFileName(c.name, &back));
        EXPECT_EQ(back, c.key);
    }
    for (const char* bad :
         {"node_01_2", "node_+1_2", "node_1_2x", "node_1", "node__1_2", "node_1_-0",
          "node_2147483648_0", "node_1_ 2", ".tmp.1.0.node_1_2", "node_1_2.tmp", "Node_1_2", ""}) {
        SCOPED_TRACE(bad);
        NodeKey k{7, 7};
        EXPECT_FALSE(parseNodeFileName(bad, &k));
        EXPECT_EQ(k, (NodeKey{7, 7}));
    }
}

TEST(MemoryNodeStoreTest, StartsWithDefaultsAndRefusesOversize) {
    auto store = makeMemoryNodeStore();
    std::vector<Node> nodes;
    ASSERT_TRUE(store->list(&nodes).ok());
    ASSERT_EQ(nodes.size(), defaultNodes().size());
    std::string data;
    ASSERT_TRUE(store->read({0, 0}, &data).ok());
    EXPECT_EQ(data, defaultNodes()[0].data);

    EXPECT_EQ(store->write({0, 0}, std::string(kMaxNodeDataBytes + 1, 'x')).code,
              StoreStatus::kTooLarge);
    ASSERT_TRUE(store->read({0, 0}, &data).ok());
    EXPECT_EQ(data, defaultNodes()[0].data);
    EXPECT_TRUE(store->write({0, 0}, std::string(kMaxNodeDataBytes, 'x')).ok());
    EXPECT_EQ(store->read({9, 9}, &data).code, StoreStatus::kNotFound);
}

TEST(FileNodeStoreTest, HostileKeysStayInsideTheDirectory) {
    TempDir tmp;
    const std::string dir = tmp.path() + "/nodes";
    auto store = openStore(dir);
    ASSERT_NE(store, nullptr);
    const NodeKey keys[] = {{INT32_MIN, INT32_MIN}, {-1, -1}, {INT32_MAX, INT32_MIN}, {0, -0}};
    std::set<std::string> expected;
    for (NodeKey k : keys) {
        ASSERT_TRUE(store->write(k, "v" + std::to_string(k.arg1)).ok());
        expected.insert(nodeFileName(k));
    }
    EXPECT_EQ(entriesOf(dir), expected);
    EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"nodes"});
    EXPECT_EQ(slurp(dir + "/node_-2147483648_-2147483648"), "v-2147483648");
}

TEST(FileNodeStoreTest, NodesPersistAcrossOpensInKeyOrder) {
    TempDir tmp;
    {
        auto store = openStore(tmp.path());
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(store->write({2, 0}, "two").ok());
        ASSERT_TRUE(store->write({-3, 1}, "").ok());
        ASSERT_TRUE(store->write({2, -1}, std::string("a\0b", 3)).ok());
        ASSERT_TRUE(store->write({2, 0}, "TWO").ok());
    }
    // Files that are no nodes are not listed.
    std::ofstream(tmp.path() + "/node_02_0") << "stray";
    std::ofstream(tmp.path() + "/notes.txt") << "stray";
    mkdir((tmp.path() + "/node_5_5").c_str(), 0755);

    auto store = openStore(tmp.path());
    ASSERT_NE(store, nullptr);
    std::vector<Node> nodes;
    ASSERT_TRUE(store->list(&nodes).ok());
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].key, (NodeKey{-3, 1}));
    EXPECT_EQ(nodes[0].data, "");
    EXPECT_EQ(nodes[1].key, (NodeKey{2, -1}));
    EXPECT_EQ(nodes[1].data, std::string("a\0b", 3));
    EXPECT_EQ(nodes[2].data, "TWO");

    bool exists = true;
    ASSERT_TRUE(store->exists({5, 5}, &exists).ok());
    EXPECT_FALSE(exists);  // a directory is no node
    ASSERT_TRUE(store->exists({-3, 1}, &exists).ok());
    EXPECT_TRUE(exists);
    std::string data;
    EXPECT_EQ(store->read({5, 5}, &data).code, StoreStatus::kNotFound);
    EXPECT_EQ(store->read({7, 7}, &data).code, StoreStatus::kNotFound);
}

TEST(FileNodeStoreTest, OversizeIsRefusedGivenOrFoundOnDisk) {
    TempDir tmp;
    auto store = openStore(tmp.path());
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->write({1, 1}, "keep").ok());

    EXPECT_EQ(store->write({1, 1}, std::string(kMaxNodeDataBytes + 1, 'x')).code,
              StoreStatus::kTooLarge);
    EXPECT_EQ(store->write({2, 2}, std::string(kMaxNodeDataBytes + 1, 'x')).code,
              StoreStatus::kTooLarge);
    EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"node_1_1"});
    EXPECT_EQ(slurp(tmp.path() + "/node_1_1"), "keep");

    const std::string full(kMaxNodeDataBytes, 'f');
    ASSERT_TRUE(store->write({3, 3}, full).ok());
    std::string data;
    ASSERT_TRUE(store->read({3, 3}, &data).ok());
    EXPECT_EQ(data, full);

    // A file that grew past the limit behind the store's back is refused, not cut short.
    std::ofstream(tmp.path() + "/node_3_3", std::ios::app) << "+";
    data = "untouched";
    EXPECT_EQ(store->read({3, 3}, &data).code, StoreStatus::kTooLarge);
    EXPECT_EQ(data, "untouched");
}

TEST(FileNodeStoreTest, MissingParentDirectoryIsAnError) {
    TempDir tmp;
    int err = 0;
    EXPECT_EQ(openFileNodeStore(tmp.path() + "/no/such", &err), nullptr);
    EXPECT_EQ(err, ENOENT);
    std::ofstream(tmp.path() + "/file") << "x";
    err = 0;
    EXPECT_EQ(openFileNodeStore(tmp.path() + "/file", &err), nullptr);
    EXPECT_EQ(err, ENOTDIR);
}

TEST(FileNodeStoreTest, ConcurrentWritersLeaveOneWholeValue) {
    TempDir tmp;
    auto store = openStore(tmp.path());
    ASSERT_NE(store, nullptr);
    constexpr int kThreads = 4;
    constexpr int kWrites = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&store, t] {
            const std::string value(100 + t, static_cast<char>('a' + t));
            for (int i = 0; i < kWrites; ++i) {
                EXPECT_TRUE(store->write({0, 0}, value).ok());
                std::string got;
                EXPECT_TRUE(store->read({0, 0}, &got).ok());
                bool whole = false;
                for (int w = 0; w < kThreads; ++w) {
                    whole = whole || got == std::string(100 + w, static_cast<char>('a' + w));
                }
                EXPECT_TRUE(whole) << got;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"node_0_0"});
}

// A child process writes a node and is killed at a point inside the write; the parent then
// looks at what is on disk.
class NodeFileStoreDeathTest : public ::testing::TestWithParam<WriteStage> {
  protected:
    // Returns how the child ended (its wait status).
    int writeAndDie(const std::string& dir, NodeKey key, const std::string& data) {
        pid_t pid = fork();
        if (pid == 0) {
            WriteStage stage = GetParam();
            int err = 0;
            auto store = openFileNodeStore(dir, &err, [stage](WriteStage s) {
                if (s == stage) raise(SIGKILL);
            });
            if (store) store->write(key, data);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
};

TEST_P(NodeFileStoreDeathTest, NodeIsWholeOrAbsentAfterACrash) {
    TempDir tmp;
    const std::string old = "old content";
    {
        auto store = openStore(tmp.path());
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(store->write({1, 1}, old).ok());
    }
    const std::string fresh(kMaxNodeDataBytes, 'n');
    for (NodeKey key : {NodeKey{1, 1}, NodeKey{2, 2}}) {
        int status = writeAndDie(tmp.path(), key, fresh);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // The node and the dead writer's temporary file; the earlier writer's was removed
        // when this one opened the store.
        EXPECT_EQ(entriesOf(tmp.path()).size(), 2u);
    }

    auto store = openStore(tmp.path());
    ASSERT_NE(store, nullptr);
    std::string data;
    ASSERT_TRUE(store->read({1, 1}, &data).ok());
    EXPECT_EQ(data, old);
    bool exists = true;
    ASSERT_TRUE(store->exists({2, 2}, &exists).ok());
    EXPECT_FALSE(exists);
    // Opening the store cleared what the dead writers left.
    EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"node_1_1"});

    // The store works as before.
    ASSERT_TRUE(store->write({1, 1}, fresh).ok());
    ASSERT_TRUE(store->read({1, 1}, &data).ok());
    EXPECT_EQ(data, fresh);
}

INSTANTIATE_TEST_SUITE_P(Stages, NodeFileStoreDeathTest,
                         ::testing::Values(WriteStage::kTempPartlyWritten,
                                           WriteStage::kTempComplete),
                         [](const ::testing::TestParamInfo<WriteStage>& p) {
                             return p.param == WriteStage::kTempPartlyWritten
                                        ? std::string("PartlyWritten")
                                        : std::string("CompleteNotRenamed");
                         });

}  // namespace
}  // namespace quelt::tools
