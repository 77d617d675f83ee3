// The touch nodes of the reference service: small byte strings addressed by two integers.
//
// Two stores exist: one in memory (the default, seeded with a few nodes) and one backed by a
// directory with a file per node. Both are safe to call from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quelt::tools {

// Largest node content, Bluetooth info or notification text the service accepts, in bytes.
// A touch node on a device is a sysfs attribute, which holds at most one page.
constexpr size_t kMaxNodeDataBytes = 4096;

struct NodeKey {
    int32_t arg1 = 0;
    int32_t arg2 = 0;
    bool operator<(const NodeKey& o) const {
        return arg1 != o.arg1 ? arg1 < o.arg1 : arg2 < o.arg2;
    }
    bool operator==(const NodeKey& o) const { return arg1 == o.arg1 && arg2 == o.arg2; }
};

struct Node {
    NodeKey key;
    std::string data;
};

struct StoreStatus {
    enum Code {
        kOk,
        kNotFound,  // no node under that key
        kTooLarge,  // data over kMaxNodeDataBytes (given, or found on disk)
        kIo,        // the file system refused; sysErrno tells why
    };
    Code code = kOk;
    int sysErrno = 0;

    bool ok() const { return code == kOk; }
    static StoreStatus Ok() { return {}; }
    static StoreStatus Error(Code c, int e = 0) { return {c, e}; }
};

class NodeStore {
  public:
    virtual ~NodeStore() = default;

    // *exists is set on kOk only.
    virtual StoreStatus exists(NodeKey key, bool* exists) = 0;
    // *data is set on kOk only; kNotFound when there is no node.
    virtual StoreStatus read(NodeKey key, std::string* data) = 0;
    // Creates or replaces the node; kTooLarge (nothing changed) over kMaxNodeDataBytes.
    virtual StoreStatus write(NodeKey key, const std::string& data) = 0;
    // Every node, ordered by key. *nodes is replaced on kOk only.
    virtual StoreStatus list(std::vector<Node>* nodes) = 0;
    // One line for dump: where the nodes live.
    virtual std::string describe() const = 0;
};

// The nodes a fresh in-memory store starts with.
std::vector<Node> defaultNodes();

// Nodes held in memory, lost when the process ends. Starts with `initial`.
std::unique_ptr<NodeStore> makeMemoryNodeStore(std::vector<Node> initial = defaultNodes());

// The points of a file-backed write, for tests that stop the process there. The hook is called
// on the writing thread; it normally kills the process.
enum class WriteStage {
    kTempPartlyWritten,  // the temporary file holds the first half of the data
    kTempComplete,       // the temporary file is whole and synced, not yet renamed
};
using WriteHook = std::function<void(WriteStage)>;

// The file name of a node in the store's directory: "node_<arg1>_<arg2>", both integers in
// decimal. Only digits, '-' and '_' come from the key, so no key names a path elsewhere.
std::string nodeFileName(NodeKey key);
// The inverse of nodeFileName; false for any name that nodeFileName would not produce.
bool parseNodeFileName(const std::string& name, NodeKey* key);

// Nodes kept as files in `dir`, one per node. The directory is created when missing (its
// parent must exist). Temporary files that a killed process left behind are removed. A write
// goes to a temporary file in the same directory, is synced and then renamed over the node,
// so after a crash a node holds either its old or its new content, never a mix.
// On failure returns null and sets *sysErrno.
std::unique_ptr<NodeStore> openFileNodeStore(const std::string& dir, int* sysErrno,
                                             WriteHook hook = nullptr);

// Text for a failed StoreStatus, e.g. "no such node" or "No space left on device".
std::string describeStoreStatus(const StoreStatus& status);

}  // namespace quelt::tools
