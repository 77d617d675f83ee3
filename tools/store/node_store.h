// The touch nodes of the reference service: small byte strings addressed by two integers.
//
// Two stores exist: one in memory (the default, seeded with a few nodes) and one backed by a
// directory with a file per node. Both are safe to call from any number of threads.
#pragma once

#include <sys/types.h>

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

struct StoreStatus {
    enum Code {
        kOk,
        kNotFound,    // no node under that key
        kTooLarge,    // data over kMaxNodeDataBytes (given, or found on disk)
        kIo,          // the file system refused; sysErrno tells why
        kNotRegular,  // a link, FIFO, socket, device or directory sits in the node's name
    };
    Code code = kOk;
    int sysErrno = 0;

    bool ok() const { return code == kOk; }
    static StoreStatus Ok() { return {}; }
    static StoreStatus Error(Code c, int e = 0) { return {c, e}; }
};

struct Node {
    NodeKey key;
    std::string data;
    // Not kOk for an entry in a node's name that cannot be read (kNotRegular, kTooLarge,
    // kIo); data is then empty. Such an entry is listed so that dump can show it.
    StoreStatus status;
};

class NodeStore {
  public:
    virtual ~NodeStore() = default;

    // *exists is set on kOk only; kNotRegular when something other than a file holds the
    // node's name.
    virtual StoreStatus exists(NodeKey key, bool* exists) = 0;
    // *data is set on kOk only; kNotFound when there is no node, kNotRegular when the name
    // holds something other than a file (which is never opened for reading, so a link never
    // yields another file's content and a FIFO never blocks).
    virtual StoreStatus read(NodeKey key, std::string* data) = 0;
    // Creates or replaces the node; kTooLarge (nothing changed) over kMaxNodeDataBytes.
    // A link or FIFO in the node's name is replaced, never written through; a directory
    // there gives kNotRegular.
    virtual StoreStatus write(NodeKey key, const std::string& data) = 0;
    // Every node, ordered by key, each with its own status: one unreadable node does not
    // fail the listing. kIo only when the directory itself cannot be read. *nodes is
    // replaced on kOk only.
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

// Why a store directory was not opened.
struct StoreDirError {
    enum Reason {
        kNone,
        kSystem,            // creating, opening or examining it failed; sysErrno tells why
        kSymlink,           // the directory's own name is a symbolic link
        kForeignOwner,      // owned by a user other than the effective one
        kWritableByOthers,  // group or others may write to it
    };
    Reason reason = kNone;
    int sysErrno = 0;
    // For the refusals kForeignOwner and kWritableByOthers: what the directory is.
    uid_t ownerUid = 0;
    mode_t mode = 0;
};

// Nodes kept as files in `dir`, one per node. The directory is created (mode 0700) when
// missing; its parent must exist. A directory that is a symbolic link, belongs to another
// user or is writable by group or others is refused: whoever can write there could plant
// what the service then reads or serves. The one link taken is the service manager's own:
// `dir` is an entry of STATE_DIRECTORY, the link belongs to root and so does the directory
// holding it, which nobody else may write to; the directory it leads to must then pass the
// same checks as any other. The directory is opened once and every later access
// is relative to that descriptor, so replacing its path afterwards redirects nothing.
// Temporary files that a killed process left behind are removed. A write goes to a temporary
// file in the same directory, is synced and then renamed over the node, so after a crash a
// node holds either its old or its new content, never a mix.
// Returns the store, or null with *error filled in (untouched on success).
std::unique_ptr<NodeStore> openFileNodeStore(const std::string& dir, StoreDirError* error,
                                             WriteHook hook = nullptr);

// One line for a StoreDirError, without the program's name: "cannot use store directory D:
// <strerror>" or "refusing store directory D: it <problem> (owner uid, mode, ...). ...".
std::string describeStoreDirError(const std::string& dir, const StoreDirError& error);

// Text for a failed StoreStatus, e.g. "no such node" or "No space left on device".
std::string describeStoreStatus(const StoreStatus& status);

}  // namespace quelt::tools
