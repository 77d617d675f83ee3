// What the ipc layer must make of a byte stream, worked out (in ipc_frames.cpp) from the
// protocol's constants alone, for the ipc fuzzers to compare the runtime's behaviour against;
// the local binders both targets serve calls with; and a builder that turns a fuzzer input
// into a stream of well-formed frames (or nearly so). The constants come from the runtime's own
// headers so that the two cannot drift apart; the reading rules are written out again on
// purpose.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ipc/frame.h"
#include "ipc/limits.h"
#include "remote.h"
#include "test_support/wire_frames.h"

namespace quelt_fuzz::frames {

namespace ipc = binder_host::ipc;

using quelt_wire::kDump;
using quelt_wire::kHeaderSize;
using quelt_wire::kReceiverOwned;
using quelt_wire::kReceiverPublished;
using quelt_wire::kReply;
using quelt_wire::kSenderOwned;
using quelt_wire::kThirdOwned;
using quelt_wire::kThirdPublished;
using quelt_wire::kTransaction;
constexpr uint16_t kServiceCall = static_cast<uint16_t>(ipc::FrameKind::kServiceCall);

constexpr uint32_t kDescriptorTransaction = binder_host::kDescriptorTransaction;
constexpr uint32_t kPingTransaction = binder_host::kPingTransaction;
constexpr uint32_t kDumpTransaction = binder_host::kDumpTransaction;
constexpr uint32_t kShellCommandTransaction = binder_host::kShellCommandTransaction;
constexpr binder_flags_t kKnownFlags = FLAG_ONEWAY | FLAG_CLEAR_BUF | FLAG_PRIVATE_VENDOR;

// Codes the targets' local binders give a meaning of their own (see onTransact).
constexpr transaction_code_t kCallOutCode = FIRST_CALL_TRANSACTION + 1;
constexpr transaction_code_t kHandOutCode = FIRST_CALL_TRANSACTION + 2;
// What a call out carries, so that the peer can tell it from anything else.
constexpr int32_t kCallOutValue = 0x7e57ca11;

// Inputs longer than this could name more distinct objects of one peer than a process holds
// (kMaxImportsPerPeer, each entry taking at least three input bytes), which the model does
// not follow; such inputs are skipped.
constexpr size_t kMaxInputBytes = 3 * ipc::kMaxImportsPerPeer - 1;

// ---- Writing frames ----

using quelt_wire::dump;
using quelt_wire::frame;
using quelt_wire::get16;
using quelt_wire::get32;
using quelt_wire::get64;
using quelt_wire::Object;
using quelt_wire::put32;
using quelt_wire::put64;
using quelt_wire::reply;
using quelt_wire::section;
using quelt_wire::transaction;
using quelt_wire::Tweak;

// Frame heads that end a stream, one for each way a header can be wrong, and one cut short.
std::vector<Bytes> brokenHeads();

// The request a local binder sends when it calls out (see onTransact), to object `target`.
Bytes callOut(uint64_t target);

// ---- Marks put into inputs kept from one run to the next ----

// The stretch of an endpoint name that stands for this process's pid: a pid is never the
// same twice, so the fuzzer writes this and the target puts the pid in, zero-padded to the
// same width (the runtime reads the pid as a decimal number and leading zeros are part of
// one).
constexpr char kSelfPidMark[] = "@obj-@@@@@@@-";
constexpr size_t kSelfPidMarkSize = sizeof kSelfPidMark - 1;

// Eight bytes that stand for the token of the object the receiving process exported to its
// peer, which is drawn at random when it is first handed out.
constexpr char kTokenMark[] = "@TOKEN@!";
constexpr size_t kTokenMarkSize = sizeof kTokenMark - 1;
static_assert(kTokenMarkSize == 8, "a token mark stands for a u64");

uint64_t tokenMark();

std::string selfPidText(int pid);

// Every `mark` in `s` replaced by `with`, which is as long.
void replaceAll(Bytes* s, const char* mark, const Bytes& with);

void putSelfPid(Bytes* s, int pid);

// Every token mark in `s` replaced by `token` (left as it is for 0: nothing was exported).
void putToken(Bytes* s, uint64_t token);

// ---- Reading frames ----

struct Header {
    bool valid = false;  // magic, version, a known kind, a length within the limit
    uint16_t kind = 0;
    uint32_t length = 0;
};

Header header(const uint8_t* p);

bool dumpArgsValid(const uint8_t* p, size_t n);

// The section at the start of the `n` bytes at `p`, by the wire rules: false for one that
// breaks them. *consumed is its size.
bool decodeSection(const uint8_t* p, size_t n, std::vector<Object>* list, std::string* endpoint,
                   size_t* consumed);

// ---- Parcels, through the runtime's public API only ----

// A parcel's bytes, binders or not (the runtime copies out no parcel that holds binders):
// read a word at a time, the last one ending at the end. The position is left at 0.
Bytes rawParcelBytes(const AParcel* parcel);

// Calls `f(offset, binder)` for every binder the parcel holds (the parcel's reference), in
// the order of their offsets; binders start at word boundaries. The position is left at 0.
template <typename F>
void forEachBinder(const AParcel* parcel, F f) {
    const int32_t size = AParcel_getDataSize(parcel);
    for (int32_t at = 0; at + static_cast<int32_t>(binder_host::kParcelBinderSize) <= size;
         at += 4) {
        AParcel_setDataPosition(parcel, at);
        AIBinder* b = nullptr;
        if (AParcel_readStrongBinder(parcel, &b) != STATUS_OK || b == nullptr) continue;
        f(static_cast<uint32_t>(at), b);
        AIBinder_decStrong(b);
    }
    AParcel_setDataPosition(parcel, 0);
}

// The runtime's marker of a binder object in a parcel's bytes, from a parcel it wrote.
uint32_t binderMarker(AIBinder* binder);

// Whether `request` opens with the interface header `header` (marker, length, descriptor,
// its terminating zero and padding), as a local binder's class checks it: the padding may
// hold anything.
bool headerMatches(const Bytes& request, const Bytes& header);

// ---- The receiving process ----

// What this process is, as far as the objects of a frame it receives can name it.
struct Receiver {
    // The pid every frame of the run comes from: the fuzzer's process talks to itself.
    int pid = 0;
    // The socket file name of the one service this process publishes; empty for none.
    std::string published;
    // The token of the one object this process has handed to its peer; 0 for none.
    uint64_t token = 0;
    // Whether this process can make remote binders of its peer's objects (which needs a
    // pidfd of the peer); a frame carrying one is refused when it cannot.
    bool importsWork = true;
    // How the runtime marks a binder in a parcel's bytes.
    uint32_t marker = 0;
};

// The pid a peer's endpoint name claims to be at: "@obj-<decimal>-..."; 0 for a name of any
// other shape or a number out of any pid's range.
int endpointPid(const std::string& name);

// How a receiver must take the object section in front of a parcel's bytes.
enum class Objects {
    kMalformed,  // the section breaks the wire rules
    kForeign,    // well-formed, but names something its sender may not name here
    kPlaced,     // every object found: the parcel carries them
};

struct ParsedParcel {
    Objects objects = Objects::kMalformed;
    // What the receiver answers a parcel it does not take: STATUS_DEAD_OBJECT when the first
    // object it cannot take lives in a process that is gone.
    binder_status_t refusal = STATUS_BAD_VALUE;
    std::vector<Object> list;  // kPlaced: the objects, by offset
    Bytes bytes;               // kPlaced: the parcel's bytes, before the objects are put in
};

// The section and parcel bytes at `p` (the whole rest of the frame), as `self` receives them.
ParsedParcel parseParcel(const uint8_t* p, size_t n, const Receiver& self);

// The parcel's bytes once its objects are in place: each object's 8 bytes become the
// runtime's binder marker and the object's slot.
Bytes placed(const ParsedParcel& parcel, uint32_t marker);

// ---- The local binders of both targets ----

// What a binder in a request turned out to be, to the binder that served it.
enum class Seen { kPublished, kExported, kRemote, kOther };

struct SeenBinder {
    uint32_t offset;
    Seen what;
    bool operator==(const SeenBinder& o) const { return offset == o.offset && what == o.what; }
};

// Which of a process's local binders served a call.
enum class Which { kPublished, kExported };

// One call a local binder served, after its interface header passed.
struct Served {
    Which which;
    uint32_t code;
    Bytes data;  // the request after its interface header, objects in place
    std::vector<SeenBinder> binders;
    bool operator==(const Served& o) const {
        return which == o.which && code == o.code && data == o.data && binders == o.binders;
    }
};

// The local binders of a target's process and what they served.
struct Locals {
    AIBinder* published = nullptr;  // the binder published by name; null for none
    AIBinder* exported = nullptr;   // the one handed to the peer, whose token it holds
    std::mutex mu;
    std::vector<Served> served;
};

Locals& locals();

Bytes echoOf(uint32_t code, const Bytes& data);

// Every call a local binder of either target serves: answered with its code and the
// request's bytes after the header (the echo). With kCallOutCode and a remote binder first
// among the request's binders, it calls that binder (two-way, kCallOutValue) and answers
// with the status and the size of what came back; with kHandOutCode it puts `exported`
// after the echo.
binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                           AParcel* out);

// ---- The model ----

// One frame a process sends, as the model expects it.
struct Expect {
    bool callOut = false;  // the request of a call out (frames::callOut), else a reply
    uint64_t target = 0;   // callOut: the object called
    binder_status_t status = STATUS_OK;
    Bytes body;             // a reply on STATUS_OK: the parcel's bytes before any binder
    bool handsOut = false;  // the reply carries the exported binder right after `body`
};

// How waiting for one reply ended.
struct Outcome {
    bool broken = false;  // the link cannot carry this call any further
    binder_status_t status = STATUS_DEAD_OBJECT;
    Bytes body;                   // STATUS_OK: the reply parcel's bytes, objects in place
    std::vector<Object> objects;  // STATUS_OK: the reply's objects
};

// One side of a connection, fed the frames of `stream` by its peer: what it serves, what
// it sends, and what becomes of a call it waits on. Follows the runtime's rules for the
// connection as a whole: a frame it cannot serve ends the link (nothing more is read or sent
// on it, at any depth of nested calls), and one it cannot read ends the reading.
class Model {
  public:
    enum class Side { kService, kClient };
    struct Config {
        Side side = Side::kService;
        Receiver self;
        Bytes header;          // the interface header of the local binders' class
        Bytes descriptorBody;  // a local binder's answer to the descriptor query
        int fds = 0;           // descriptors passed with the stream (dump requests take them)
    };

    Model(const Config& config, const Bytes& stream) : c_(config), s_(stream) {}

    // The service side: serves the connection's frames from the first until it ends.
    void serveConnection();

    // Waits for the reply to the call this side just sent, serving what is nested in it;
    // `depth` is how many calls the waiting thread is serving.
    Outcome awaitReply(int depth);

    std::vector<Expect> sent;    // every frame this side sends, in order
    std::vector<Served> served;  // every call its local binders serve, in order

  private:
    struct Frame {
        uint16_t kind;
        const uint8_t* p;
        uint32_t n;
    };
    struct Result {
        binder_status_t status;
        Bytes body;
        bool handsOut;
    };

    bool next(Frame* f);
    bool fail();
    bool send(Expect e);
    // The reply the receiver sends for a request that came to `r`.
    bool sendReplyTo(const Result& r);
    bool serveTransaction(const Frame& f, int depth, bool nested);
    // A service call, taken only nested in a call out: its name, then a transaction's payload.
    bool serveServiceCall(const Frame& f, int depth);
    bool serveDump(const Frame& f);
    // `service`: the name a service call gave, or null for a transaction.
    Result serveRequest(const Frame& f, int depth, const std::string* service = nullptr);

    // onTransact, as run `depth` calls deep; `oneway` when no one waits for it.
    Result handle(Which which, uint32_t code, const std::vector<Object>& objects,
                  const Bytes& bytes, int depth, bool oneway);

    Config c_;
    const Bytes& s_;
    size_t at_ = 0;
    bool failed_ = false;  // the link ended: nothing more is read or sent
    bool ended_ = false;   // nothing more can be read
};

// Checks that `wire` (what a process sent on one connection) is exactly the frames `expected`,
// each well-formed by the rules its own reader applies. A binder handed out must be
// `self.token` at an endpoint of `self.pid` (`endpoint`, when not empty).
void checkSent(const Bytes& wire, const std::vector<Expect>& expected, const Receiver& self,
               const std::string& endpoint);

// ---- Building streams from fuzzer inputs ----

// Builds a stream of frames from a fuzzer input: every frame the protocol has, object
// sections among them, so that inputs reach the checks behind the framing; one in a while
// with a byte changed, or raw bytes between frames, to reach the errors too.
//
// Script: a list of records, each u8 op, then the op's fields:
//   op & 3 == 0  transaction: u32 code | u32 flags | target | objects | parcel
//   op & 3 == 1  reply: i32 status | (status OK) objects | parcel
//   op & 3 == 2  dump: target | u8 argc (0-3) | argc x (u8 length | bytes)
//   op & 3 == 3  raw: u8 length | bytes, as they are
//   op & 4       the frame gets one byte changed: u16 position (mod its size) | u8 xor
//   target:  u8 t: 0 for 0, 1 for the receiver's export (kTokenMark), else u64 target
//   objects: u8 count (0-7); each: u8 kind (0-7; 0, 6 and 7 none the protocol has) | u8 gap
//            (in words, before the object) | u8 choice. Kind 1 takes the choice as its token
//            (0 names nothing), kind 2 the receiver's export for an odd choice and a token
//            never handed out for an even one, kind 3 picks its name: 0 the receiver's
//            published service, 1 a service it does not publish, 2 a name no socket has.
//            Kind 4 (a third process's object) takes the choice as its token and its owner's
//            endpoint by choice & 3: this process's, pid 1's, a name no endpoint has, a pid
//            no process has; kind 5 (a third process's service) its name by choice & 4 (the
//            receiver's published one, or another) and its pid by choice & 3: this
//            process's, pid 1, a pid no process has. With any
//            kind 1, u8 endpoint: 0 this process's, 1 another process's, 2 a name no
//            endpoint has, 3 none at all. Then u8 bend (see bend()).
//   parcel:  u8 flags (bit 0: the interface header first) | u8 length | bytes
struct BuildContext {
    int pid = 0;
    std::string published;  // a service socket name for kind 3 to pick
    Bytes interfaceHeader;  // what a request to the receiver's binders starts with
};

std::string endpointChoice(uint8_t choice, int pid);

struct Built {
    std::vector<Object> objects;
    std::string endpoint;
    Tweak tweak;
    Bytes parcel;
};

// Bends a well-formed section out of shape, by `how`:
//   0-2 as it is; 3 the last object overlapping the one before (unaligned when alone);
//   4 the parcel cut inside the last object; 5 a count over kMaxObjectsPerParcel;
//   6 (once per stream) the first object repeated as many times as a parcel may hold;
//   7 an endpoint name empty or too long, or (without one) a count of names off by one.
void bend(uint8_t how, Built* b, bool* filled);

Built buildParcelWithObjects(Input& in, const BuildContext& ctx, bool* filled);

uint64_t buildTarget(Input& in);

Bytes buildStream(Input& in, const BuildContext& ctx);

// The stream an input stands for, its pid marks put in (its token marks are left for the
// target, which may learn the token only later). Input: u8 mode, then (mode bit 1) a script
// for buildStream, or the stream itself.
Bytes streamOf(uint8_t mode, Input& in, const BuildContext& ctx);

// Script pieces, for seeds: written as buildStream reads them.
struct Script {
    Bytes bytes;
    Script& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Script& u32(uint32_t v) {
        put32(&bytes, v);
        return *this;
    }
    // Target 0, or any other but the receiver's export.
    Script& target(uint64_t t) {
        u8(t == 0 ? 0 : 2);
        if (t != 0) put64(&bytes, t);
        return *this;
    }
    Script& exported() { return u8(1); }
    // Objects as (kind, gap, choice) triples, the endpoint choice when any is kind 1, and
    // how the section is bent.
    Script& objects(std::initializer_list<std::array<uint8_t, 3>> list, uint8_t endpoint = 0,
                    uint8_t how = 0) {
        u8(static_cast<uint8_t>(list.size()));
        bool senderOwned = false;
        for (const auto& o : list) {
            u8(o[0]).u8(o[1]).u8(o[2]);
            senderOwned = senderOwned || o[0] == kSenderOwned;
        }
        if (senderOwned) u8(endpoint);
        return u8(how);
    }
    Script& parcel(bool withHeader, const Bytes& body) {
        u8(withHeader ? 1 : 0).u8(static_cast<uint8_t>(body.size()));
        append(&bytes, body);
        return *this;
    }
    // A two-way transaction record (op 0).
    Script& call(uint32_t code, uint32_t flags = 0) { return u8(0).u32(code).u32(flags); }
    // A reply record (op 1) with status OK: its objects and parcel follow.
    Script& okReply() { return u8(1).u32(0); }
};

}  // namespace quelt_fuzz::frames
