// What a call between two processes carries beside its bytes, and the calls a thread serves
// while it waits for a reply.
//
// Binder objects in a parcel cross as an object section (see frame.h). A local binder goes
// out as the sender's own: it is exported to the receiving process, which holds a counted
// reference from then on (while the parcel is in flight too). A remote binder sent back to
// the process that owns it arrives there as the original local binder; one passed on to a
// third process goes as its owner's object, once its owner has granted it (frame.h).
//
// Nested calls: while a thread serves a call that came in on a connection, it may call back
// into the calling process's binders, whichever it names (an object it was given, or a
// service of that process found by name); such a call goes over that same connection, where
// the caller's thread, waiting for its reply, serves it itself. So a chain of calls back and
// forth needs no thread pool and cannot deadlock, up to kMaxNestedCalls deep.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/frame.h"
#include "ipc/limits.h"
#include "ipc/objects.h"

namespace binder_host::ipc {

// The object section for `parcel`'s binders as they go to process `peer`, appended to *out;
// local binders are counted as references of `peer`. A remote binder goes back to its owner
// by its token or the name of its socket; one of a third process goes as that process's, an
// object once its owner granted it to `peer` (a call to the owner, made here). STATUS_OK;
// STATUS_INVALID_OPERATION for a remote binder inherited across a fork, or a local binder
// while this process has no endpoint; STATUS_FAILED_TRANSACTION for more than
// kMaxObjectsPerParcel, or an object its owner did not grant; STATUS_BAD_VALUE for a binder
// off a word boundary; STATUS_NO_MEMORY. On failure nothing is counted or granted and *out is
// as it was.
[[nodiscard]] binder_status_t encodeParcelObjects(const AParcel* parcel, pid_t peer,
                                                  std::vector<uint8_t>* out);

// Puts the objects of a section that came from process `peer` into `parcel`, whose bytes are
// already in (the parcel takes a reference to each). STATUS_OK; STATUS_BAD_VALUE for an object that
// names nothing `peer` may name (a token of this process it was not given, a service it does not
// publish), an endpoint that is not `peer`'s, or more objects from `peer` than this process holds
// for one peer; STATUS_DEAD_OBJECT when the process an object lives in is gone; STATUS_NO_MEMORY.
// Whatever the outcome, every reference `peer` counted for this process is either taken into an
// import or given back, and every grant of a third process's object is settled with its owner,
// so the counts of both stay right.
[[nodiscard]] binder_status_t decodeParcelObjects(const std::vector<WireObject>& objects,
                                                  const std::string& endpoint, pid_t peer,
                                                  AParcel* parcel);

// One connection as the thread that has it for now uses it: whole frames out and in,
// waiting as long as it takes. A call on a link is the thread's own choice to wait for the
// peer, as any outgoing call is.
class FrameLink {
  public:
    virtual ~FrameLink() = default;
    // The process the frames of the call under way go to and come from: on a call connection
    // the service; on a served connection the sender of the call being served, which need not
    // be the process that made the connection (a forked child may call over its parent's).
    virtual pid_t counterpart() const = 0;
    // Sends the `count` buffers as one frame, whole. False when the connection failed.
    [[nodiscard]] virtual bool sendFrame(const struct iovec* parts, int count) = 0;
    // The next frame from the peer, waiting for it; valid until the next call on the link.
    // False when the connection ended or broke, or the peer sent no frame of this protocol.
    [[nodiscard]] virtual bool receiveFrame(Frame* out) = 0;
    // Serves a request frame the peer sent while a call of this thread waited for its reply:
    // a call nested in the one the peer is serving. False when the link cannot go on.
    [[nodiscard]] virtual bool serveNested(const Frame& frame) = 0;
    // The object a one-way request frame of this link names is held for the call now (or
    // queued with it), before its handler runs.
    virtual void onewayTargetHeld() {}
};

// The head of a transaction frame (header, code, flags, target and object section; the
// parcel's bytes, from parcelData, follow it) for a request to object `target` (0: the
// binder published at the socket it goes to) of process `peer`. STATUS_OK;
// STATUS_FAILED_TRANSACTION for a parcel over the size limit; the failures of encodeParcelObjects.
[[nodiscard]] binder_status_t encodeRequest(ObjectToken target, transaction_code_t code,
                                            binder_flags_t flags, const AParcel* in, pid_t peer,
                                            FrameHead* head);

// How a call over a link left the link.
enum class LinkState {
    kInStep,     // the exchange ended as the protocol says: the link may carry another call
    kOutOfStep,  // a reply came but broke the protocol (too short, or bytes after an error
                 // status): the call failed with that status, and the link is not to be used again
    kLost,       // the link failed: closed, reset, not this protocol, a nested call that could not
                 // be served, or a malformed reply that says STATUS_DEAD_OBJECT. The status is
                 // STATUS_DEAD_OBJECT; whether the peer's process lives tells what it means
};

// What one call over a link came to: the transaction's status, and what is left of the link.
struct [[nodiscard]] LinkCall {
    binder_status_t status;
    LinkState link;
    bool usable() const { return link == LinkState::kInStep; }
};

// The parcel of a reply frame of status STATUS_OK from `peer` (its objects put in place), at
// position 0, into *reply; the frame is cleared after the read when `flags` say so. The
// status of the read.
[[nodiscard]] binder_status_t readReplyParcel(const Frame& frame, pid_t peer, binder_flags_t flags,
                                              AParcel** reply);

// Waits on `link` for the reply to the two-way request just sent on it, serving the nested
// calls that come first. On STATUS_OK with `out`, *out is the reply parcel at position 0;
// otherwise the transaction's status. A template, so that a caller with a link of a final
// class gets its receives and answers called directly.
template <typename Link>
LinkCall awaitReplyOn(Link& link, binder_flags_t flags, AParcel** out) {
    for (;;) {
        Frame frame;
        if (!link.receiveFrame(&frame)) return {STATUS_DEAD_OBJECT, LinkState::kLost};
        if (frame.kind != FrameKind::kReply) {
            // The peer, serving this call, calls back into this process first.
            if (!link.serveNested(frame)) return {STATUS_DEAD_OBJECT, LinkState::kLost};
            continue;
        }
        if (frame.length < kReplyPrefixSize) {
            return {STATUS_FAILED_TRANSACTION, LinkState::kOutOfStep};
        }
        const auto status = static_cast<binder_status_t>(getU32(frame.payload));
        if (status != STATUS_OK) {
            if (frame.length == kReplyPrefixSize) return {status, LinkState::kInStep};
            return {status,
                    status == STATUS_DEAD_OBJECT ? LinkState::kLost : LinkState::kOutOfStep};
        }
        AParcel* reply = nullptr;
        const binder_status_t read = readReplyParcel(frame, link.counterpart(), flags, &reply);
        if (read != STATUS_OK) return {read, LinkState::kInStep};
        if (out != nullptr) {
            *out = reply;
        } else {
            AParcel_delete(reply);
        }
        return {STATUS_OK, LinkState::kInStep};
    }
}

inline LinkCall awaitReply(FrameLink& link, binder_flags_t flags, AParcel** out) {
    return awaitReplyOn(link, flags, out);
}

// encodeRequest, the send, and (unless one-way) awaitReply, on `link`. A request that cannot
// be encoded fails with the link in step: nothing was sent.
LinkCall callOverLink(FrameLink& link, ObjectToken target, transaction_code_t code,
                      const AParcel* in, AParcel** out, binder_flags_t flags);

// As callOverLink, for the two-way call of the binder published at `socketPath` by the
// link's counterpart: a service call frame (see frame.h), whichever of that process's sockets
// the link is a connection to. A name that cannot be sent fails with the link in step.
LinkCall callServiceOverLink(FrameLink& link, const std::string& socketPath,
                             transaction_code_t code, const AParcel* in, AParcel** out,
                             binder_flags_t flags);

// Runs the request in a transaction or service call frame that came from `peer` over `link`:
// its objects put in place, its target found (`published` for target 0, may be null; a
// service call's by name among this process's publications), the call made with
// the sender's identity. *reply is the reply parcel for a two-way call, or null; *oneway
// tells there is no reply to send. The status of the transaction.
// A one-way call runs on this thread when its object runs none, else waits in the object's
// queue and this thread returns at once (STATUS_OK); calls its handler makes go the ordinary
// way, never over `link`. One that would take its sender past its bound of waiting one-way
// calls is dropped, with *refused (when given) set: the sender is flooding.
[[nodiscard]] binder_status_t serveRequest(const Frame& frame, AIBinder* published, FrameLink* link,
                                           AParcel** reply, bool* oneway, bool* refused = nullptr);

// A plain two-way call, what most calls are: a transaction frame to `published` (target 0,
// which must be a binder its publication holds for the life of the process), two-way, not
// clearing its buffers, and with no objects. Such a call goes to servePlainCall instead of
// serveRequest, skipping what only the others need.
[[nodiscard]] inline bool isPlainCall(const Frame& frame, const AIBinder* published) {
    if (published == nullptr || frame.kind != FrameKind::kTransaction ||
        frame.length < kTransactionPrefixSize + kNoObjectsSize) {
        return false;
    }
    const uint32_t flags = getU32(frame.payload + 4);
    return (flags & (FLAG_ONEWAY | FLAG_CLEAR_BUF)) == 0 && getU64(frame.payload + 8) == 0 &&
           getU32(frame.payload + kTransactionPrefixSize) == 0;
}

// serveRequest for a frame isPlainCall took: the same status and *reply. `inPlace`: the
// frame's bytes stay where they are until this returns, whatever the call does meanwhile (a
// frame that came whole into the scratch of the thread serving it), so that the handler reads
// its request there instead of from a copy.
[[nodiscard]] binder_status_t servePlainCall(const Frame& frame, AIBinder* published,
                                             FrameLink* link, AParcel** reply, bool inPlace);

// The whole transaction frame encodeRequest and the parcel's bytes would make, written into
// `into` (kSmallFrameBytes, the caller's, on its stack) so that it goes with one send, for a
// parcel without binders whose frame fits. Its size; 0 for any other request, which goes the
// way of encodeRequest.
[[nodiscard]] size_t encodeSmallRequest(ObjectToken target, transaction_code_t code,
                                        binder_flags_t flags, const AParcel* in, uint8_t* into);

// The whole reply frame encodeReply would make for `status` and `reply` (may be null), written
// into `into` (kSmallFrameBytes) so that it goes with one send, for a reply parcel without
// binders whose frame fits. Its size; 0 for any other reply, which goes the way of encodeReply.
[[nodiscard]] size_t encodeSmallReply(binder_status_t status, const AParcel* reply, uint8_t* into);

// Whether a transaction or service call frame that came while this thread waits for a reply
// may be served as a call nested in its own: one long enough to say whether it wants a reply,
// two-way, and for a service call naming a service by a well-formed name. A peer makes its
// one-way calls on connections of their own, never inside a call, and one that came this way
// would wait in its object's queue behind calls the thread is already inside; a link takes
// either for a broken frame.
[[nodiscard]] bool nestedRequestAllowed(const Frame& frame);

// The head of a reply frame (header, status and object section; the parcel's bytes follow
// it), written into *head, for `reply` (may be null) going to `peer`. A reply that cannot cross
// turns into a failed transaction here, before anything is sent. *bodySize is how many of the
// parcel's bytes (from parcelData) follow the head.
void encodeReply(binder_status_t status, const AParcel* reply, pid_t peer, FrameHead* head,
                 size_t* bodySize);

// What a frame that encodeRequest or encodeReply made owes back should it never reach its
// receiver whole (see undeliveredFrame): the token of each of the sender's own objects in its
// section, once per entry (as encodeParcelObjects counted them), and the remote binders of the
// third processes' objects whose grants it asked for, a strong reference each, so that the
// grant can still be withdrawn after the parcel is gone (an import that went would have let
// its own counts go, not the grants it made). Kept beside a frame's queued bytes, as its head
// is not; move-only.
class FrameObjects {
  public:
    FrameObjects() = default;
    ~FrameObjects();
    FrameObjects(FrameObjects&& other) noexcept;
    FrameObjects& operator=(FrameObjects&& other) noexcept;
    FrameObjects(const FrameObjects&) = delete;
    FrameObjects& operator=(const FrameObjects&) = delete;

    bool empty() const { return counted.empty() && granted.empty(); }
    // Forgets all it holds without giving anything back: a forked child's copy of what its
    // parent's frames owe, which are the parent's to settle.
    void disown() {
        counted.clear();
        granted.clear();
    }

    std::vector<ObjectToken> counted;
    std::vector<AIBinder*> granted;  // owned references
};

// The FrameObjects of a frame head (the parcel's `bodySize` bytes follow it), while the
// parcel still holds the binders in it. Empty for a head without objects, which costs a look
// at the head alone.
[[nodiscard]] FrameObjects frameObjects(const uint8_t* head, size_t headLen, size_t bodySize);

// undeliveredFrame for a frame whose head is gone, from what frameObjects kept of it; blocks
// on no other process, so that a connection's end may call it. The counts go back here; the
// grants are withdrawn (a call to each owner) from a runtime thread of their own, at most
// kMaxWithdrawThreads at once, past which they are left to the grantee's death (logged).
void undeliveredObjects(FrameObjects objects, pid_t peer);

// Gives back the references `tokens` counted for `peer` (one per entry), for a frame that
// never reached `peer` whole. A frame is decoded only once all of it is in, so the peer
// of one never sent, or cut short by a connection that ended, never took those counts; a
// frame all of whose bytes the socket took is the peer's (a peer that closes its end with
// them unread lets them go with its own death).
void giveBackObjects(const std::vector<ObjectToken>& tokens, pid_t peer);

// A frame (head as encodeRequest or encodeReply made it, then `bodySize` parcel bytes) that
// never reached `peer` whole: the counts its own objects took are given back and the grants
// it asked for third processes' objects withdrawn. The one call for every path where a
// frame that may carry objects fails to go out.
void undeliveredFrame(const uint8_t* head, size_t headLen, size_t bodySize, pid_t peer);

namespace serving_detail {
// The links of the calls this thread serves, innermost last. Plain data in the initial-exec
// model (__thread: no wrapper, no destructor), as the parcel cache: every call looks at it,
// and this way a thread that serves nothing pays one load. serveRequest refuses a call
// kMaxNestedCalls deep, so the links never run out; a scope past them would still count.
struct ServingStack {
    FrameLink* links[kMaxNestedCalls];
    int depth;
};
extern __thread ServingStack tServing
    __attribute__((tls_model("initial-exec"), visibility("hidden")));
FrameLink* innermostLinkTo(pid_t owner);
}  // namespace serving_detail

// While alive, the calling thread serves a two-way call that came in over `link`: two-way
// calls it makes meanwhile to binders of the link's counterpart go over the link. Scopes nest.
class ServingScope {
  public:
    explicit ServingScope(FrameLink* link) {
        serving_detail::ServingStack& mine = serving_detail::tServing;
        if (mine.depth < kMaxNestedCalls) mine.links[mine.depth] = link;
        ++mine.depth;
    }
    ~ServingScope() { --serving_detail::tServing.depth; }
    ServingScope(const ServingScope&) = delete;
    ServingScope& operator=(const ServingScope&) = delete;
};

// The innermost link to process `owner` among the calls this thread is serving; null when
// it serves none from `owner`.
[[nodiscard]] inline FrameLink* linkTo(pid_t owner) {
    if (serving_detail::tServing.depth == 0) return nullptr;
    return serving_detail::innermostLinkTo(owner);
}

// How many calls this thread is serving inside one another.
inline int servingDepth() {
    return serving_detail::tServing.depth;
}

}  // namespace binder_host::ipc
