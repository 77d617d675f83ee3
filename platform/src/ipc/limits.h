// Every bound the ipc layer puts on what it reads, writes or keeps.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace binder_host::ipc {

// Largest parcel a frame carries (a request, a reply, a dump's arguments), far below what a
// parcel itself can hold (kMaxAddressableParcelSize): the size of one transaction buffer on a
// device, so that a call that works on a host cannot fail there for its size.
constexpr size_t kMaxFrameParcelBytes = size_t{1} << 20;

// Binder objects in one parcel that crosses processes: far more than any interface passes in
// one call, and it bounds the work one frame can cause.
constexpr size_t kMaxObjectsPerParcel = 1024;

// Objects of one peer process that it can make this process hold at once; a parcel that
// would go beyond fails.
constexpr size_t kMaxImportsPerPeer = 4096;

// Longest endpoint name a peer may send: a file name in the runtime directory.
constexpr size_t kMaxEndpointName = 64;

// Longest service socket name a peer may send: what fits a socket address.
constexpr size_t kMaxServiceName = 107;

// Largest object section in front of a parcel's bytes: a count, the entries, the sender's
// endpoint name, and the names of services of the receiver's and of third processes' objects
// (one name per object at most, in two lists).
constexpr size_t kMaxObjectSection = 4 + kMaxObjectsPerParcel * 16 + 4 + kMaxEndpointName + 4 + 4 +
                                     kMaxObjectsPerParcel * (4 + kMaxServiceName);

// Grants of its objects to others that one holder process may have waiting for their grantees
// to settle them (parcels in flight that pass objects on): as many as one peer may make a
// process hold.
constexpr size_t kMaxPendingGrantsPerPeer = 4096;

// Processes one holder may have grants waiting for at once: the owner watches each grantee (a
// pidfd) from the grant on, so a holder must not make it watch any number of processes it
// names.
constexpr size_t kMaxPendingGranteesPerPeer = 64;

// Largest frame payload: a parcel plus what travels in front of it (code, flags, target and
// its objects). Anything longer is a peer that does not speak the protocol.
constexpr size_t kMaxFramePayload = kMaxFrameParcelBytes + 16 + kMaxObjectSection;

// Dump arguments are command-line words; more than this many is not a dump request.
constexpr uint32_t kMaxDumpArgs = 256;

// Descriptors a peer may have queued on one connection before the dump frame that owns them
// is read; a well-behaved client sends exactly one with each dump frame, and calls on one
// connection one at a time, so one is all a connection ever needs.
constexpr size_t kMaxPendingFds = 1;

// Bytes the dump relay takes from its pipe at once: the pipe's default capacity, so that one
// read empties it.
constexpr size_t kDumpRelayChunk = 64 * 1024;

// Descriptors accepted by one receive; the control buffer is sized for this many, and more
// in one message end the connection.
constexpr size_t kMaxFdsPerReceive = 4;

// Bytes read from a connection in one receive: large enough that a full request needs few
// system calls, small enough that the per-thread buffer stays cheap.
constexpr size_t kReadChunk = 64 * 1024;

// The largest frame written whole into a thread's buffer and sent with one send: a small
// call's reply is a few dozen bytes. A larger one goes out from its parcel behind a head of
// its own, where copying it would cost more than the second buffer of the send saves.
constexpr size_t kSmallFrameBytes = 512;

// Receives one serving thread makes on one connection before it lets other connections
// have a turn, so that a peer that never stops sending cannot keep a thread to itself.
constexpr int kReadsPerTurn = 16;

// How long a thread that has just answered a call waits on that connection for the client's
// next request before it goes back to the event loop: a client calling in a loop then finds a
// thread already blocked on its socket, as a plain socket round trip does, instead of paying
// for the event loop's wake-up and re-arm. A thread waits on its socket alone only while
// another watches the event loop; otherwise it watches the event loop too and goes back to it
// at its first event. It waits one kernel tick at a time, never less than this...
constexpr int kLingerMicros = 1000;
// ...nor more than this, whatever the tick: what a quiet client costs a thread each time.
constexpr int kMaxLingerMicros = 4000;

// Requests a lingering thread waits for on one connection before it goes back to the event
// loop all the same: with more busy clients than threads, each client's connection still
// gets its turn at the threads, where otherwise the first few would keep them.
constexpr int kLingerWaits = 64;

// How long a thread that sent part of a large reply waits, each time the socket is full, for
// the client to take more before it queues the rest for the event loop: a client reading its
// reply makes room within microseconds, and each wait that ends that way means it took a
// good part of the socket's buffer, so a client must read fast to keep the thread.
constexpr int kReplyRoomMicros = 1000;

// From this size up a reply is larger than the kernel's default send buffer takes at once
// (about 200 KiB of bytes): its connection's buffer is widened first (kWideSendBufferBytes),
// so that the reply goes into the kernel in one send where it would otherwise go in parts,
// each behind a wait for room (kReplyRoomMicros) that costs the thread a poll and a switch.
constexpr size_t kWideReplyBytes = 128 * 1024;

// What a widened connection asks of SO_SNDBUF: the kernel doubles it for its own bookkeeping
// of the bytes, so that the largest frame fits whole with a quarter to spare; the system's
// net.core.wmem_max caps it, and a capped buffer still takes more at once than the default.
constexpr int kWideSendBufferBytes = static_cast<int>(kMaxFramePayload * 5 / 8);

// Connections of the process with a widened send buffer at once, each for the rest of its
// life. A client that stops reading leaves up to one largest reply in the kernel on such a
// connection, against a fifth of one behind a default buffer, so together they hold at most
// about 42 MiB more of kernel memory; past the bound, large replies go in parts as before.
constexpr int kMaxWideSendBuffers = 32;

// A receive at least this large that leaves a frame unfinished keeps the thread waiting on
// the connection for the rest (see kLingerMicros), as a large request's pieces come: a peer
// must send this much within each wait to keep a thread, which trickling bytes never do.
constexpr size_t kLingerPieceBytes = 64 * 1024;

// From this many parcel bytes up, a frame alone in its reader's storage becomes its parcel's
// storage instead of being copied: a copy of that much costs more than the storage the
// reader then needs for its next frame, which it takes back from the deleted parcel
// (takeFrameBlock); smaller frames' parcels come from the parcel cache.
constexpr size_t kHandOverBytes = 64 * 1024;

// From this frame length up a reader takes the kept block for the frame's storage at once:
// far enough above kHandOverBytes that the frame is handed over, which gives the block back.
constexpr size_t kKeptBlockFrameBytes = 2 * kHandOverBytes;

// Bytes a client reads at once when a reply begins: a typical reply, one with a string or
// record of up to 16 KiB included, arrives in one read; a larger one is read on once its
// header is in, after what came first is copied to the reader's storage, so more here would
// cost large replies a longer copy (measured: 64 KiB replies 3 % slower at 32 KiB than at 16,
// 16 KiB replies 10 % faster).
constexpr size_t kReplyFirstRead = 32 * 1024;

// Connections one process serves at once, when its descriptor limit allows as many (see
// kReservedDescriptors); at the limit the connection that made progress longest ago is
// closed to make room.
constexpr size_t kMaxServedConnections = 4096;

// Descriptors kept out of the connection table's reach for the process itself: listeners,
// the event loop, timers, a dump in progress, the service's own files.
constexpr size_t kReservedDescriptors = 64;

// Pending connections the kernel queues for a listening socket before connect() blocks.
constexpr int kListenBacklog = 256;

// Reply bytes queued on one connection beyond which it is not read from until they drain:
// a client that does not read its replies stops being served, and holds at most this plus
// one reply.
constexpr size_t kMaxQueuedReplyBytes = 256 * 1024;

// Reply bytes queued on all connections of the process together; a reply that would go
// beyond this ends its connection instead.
constexpr size_t kMaxQueuedBytesTotal = size_t{64} << 20;

// A connection whose queued replies are not all taken within this time belongs to a client
// that stopped reading (or reads a trickle); it is dropped.
constexpr int kReplyDrainMillis = 10000;

// A frame must arrive whole within this time of its first byte; a peer that sends part of
// one and stalls is dropped.
constexpr int kFrameDeadlineMillis = 10000;

// Bytes held for frames not yet complete, all connections together; beyond this the
// connection whose unfinished frame is oldest is dropped.
constexpr size_t kMaxUnfinishedFrameBytes = size_t{64} << 20;

// How often the event loop looks for connections past their deadlines.
constexpr int kSweepIntervalMillis = 500;

// A dump whose output the caller does not take ends this long after it began: the
// platform's dump tool gives a service as long.
constexpr int kDumpTimeLimitMillis = 10000;

// Send buffer asked for the one lane of one-way calls to one owner: what the owner has not
// read yet is bounded by it (the kernel counts each packet's overhead too, and grants up to
// twice this, capped by net.core.wmem_max), as a device's async buffer bounds its one-way
// transactions. A call that finds it full waits kOnewaySendMillis for room, then fails with
// STATUS_FAILED_TRANSACTION, and later ones fail at once until room comes; other owners have
// lanes of their own.
constexpr size_t kMaxOnewayBacklogBytes = 256 * 1024;

// Longest a one-way call waits for room in its owner's lane: long enough for a busy owner to
// take a burst, short enough that one that stopped reading holds its caller only briefly.
constexpr int kOnewaySendMillis = 500;

// Call connections a client keeps per owner (a process at one socket path), shared by its
// remote binders, idle or in a call, in a fixed array that callers take from without a
// lock; more concurrent callers get connections of their own, kept afterwards only if a
// place has come free.
constexpr size_t kPooledConnections = 32;

// After a call's connection was refused, closed or reset, how long the client waits for the
// service's pidfd to turn readable before taking the process for alive: a dying process
// closes its sockets a moment before the kernel reports it exited.
constexpr int kDeathSettleMillis = 200;

// waitForService re-checks at least this often even while inotify is silent (a replaced or
// recreated runtime directory sends no event for its new entries).
constexpr int kWaitRecheckMillis = 1000;

// Re-check interval of waitForService when inotify is not available.
constexpr int kWaitFallbackMillis = 50;

// Deaths the watcher takes from one wait; more simply wait for the next round.
constexpr int kWatchEventsPerWait = 16;

// Buffer for draining inotify events; their content is not needed, only that they came.
constexpr size_t kInotifyReadBytes = 4096;

// What a one-way call waiting in its object's queue is charged beside its parcel's bytes:
// about what its entry and the parcel's own bookkeeping take.
constexpr size_t kOnewayEntryBytes = 128;

// One-way calls of one sender process waiting in objects' queues, in charged bytes: as a
// device's async buffer, room for thousands of small calls; a sender past it is flooding,
// and the connection that brings one more is dropped, that call with it.
constexpr size_t kMaxQueuedOnewayBytesPerPeer = size_t{1} << 20;

// One-way calls of all senders waiting in objects' queues together; past it the connection
// that brings one more is dropped likewise.
constexpr size_t kMaxQueuedOnewayBytesTotal = size_t{64} << 20;

// Nested calls one thread serves inside its own calls before it refuses more: deep enough
// for any callback chain, shallow enough that the thread's stack cannot run out.
constexpr int kMaxNestedCalls = 16;

// Threads ABinderProcess_startThreadPool starts unless told otherwise.
constexpr uint32_t kDefaultMaxThreads = 15;

// More pool threads than this serve nothing better and only exhaust the process.
constexpr uint32_t kMaxPoolThreads = 1024;

// While releases wait for room in an owner's queue, they are retried this often.
constexpr int kReleaseRetryMillis = 100;
// While releases wait for an owner to read the one-way calls made before them, whether it has
// is asked this often: no event tells it, and an owner that reads at all reads within this.
constexpr int kLaneReadPollMillis = 1;
// Releases an owner holds back while the holder's calls it has read wait for their objects
// (polled as fast): a holder that keeps its connections that busy could otherwise grow the
// list without end; past it, releases are taken at once, as though no call waited.
constexpr size_t kMaxReleasesHeldForCalls = 4096;

// Longest a release waits once its owner can take it: one that finds the owner's queue full
// waits in a backlog sent at the queue's own wake-up, and the retry above sends what that
// wake-up cannot reach. A dropped object outlives its last holder by no more than this, or
// than its owner takes to read its queue.
constexpr int kReleaseBoundMillis = 100;
static_assert(kReleaseRetryMillis <= kReleaseBoundMillis, "the retry keeps the release bound");

// Distinct objects of one owner whose releases may wait for room in its queue: an owner makes
// this process hold at most kMaxImportsPerPeer of its objects at once, each going back in one
// release (counts for one object add up), and as many again cover objects refused on arrival.
// Only an owner that stops reading while it hands out more than that meets the bound; releases
// past it are dropped, and the owner keeps those objects until this process exits.
constexpr size_t kMaxBacklogPerOwner = 2 * kMaxImportsPerPeer;

// How often the runtime thread looks whether a dead holder's connections are drained.
constexpr int kDeathDrainPollMillis = 10;

// Longest a dead holder's references wait for its connections to be read to their end: a
// service that takes longer than the frame deadline to read them is not reading them.
constexpr int kDeathDrainLimitMillis = kFrameDeadlineMillis;

// Longest a grant whose grantor died waits for its grantee to settle it: the grantee reads a
// dead sender's connections within the frame deadline, as an owner does a dead holder's.
constexpr int kOrphanGrantMillis = kDeathDrainLimitMillis;

// Events the runtime's object thread takes from one wait; more wait for the next round.
constexpr int kObjectEventsPerWait = 16;

// Local binders whose export ended whose token is remembered (ExportTable::add): a callback
// sent call after call keeps one token, so its holders' memory of it (its descriptor) holds;
// a weak reference and a few words each.
constexpr size_t kRetiredTokens = 64;

// Holders that let go of their last reference to an export that are remembered
// (ExportTable::returned): a holder's release may reach the owner before the frame in which
// it handed the object back, and only a process that held it may name it so; a weak
// reference and a few words each.
constexpr size_t kReleasedHolders = 64;

// Threads at once that withdraw the grants of queued frames whose connection ended
// (undeliveredObjects): each may wait on an owner that is slow to answer, and a peer that
// opens and drops connections must not turn that into threads without end.
constexpr size_t kMaxWithdrawThreads = 4;

// Object tokens drawn from the kernel at once, handed out one per new export: one system call
// per this many first sends, and no more unused randomness kept than 512 bytes.
constexpr size_t kTokensPerDraw = 64;

// Descriptors of an owner's objects remembered from their descriptor queries (see
// RemoteState::rememberedDescriptor), and the longest one remembered: enough for the objects
// a service sends again and again, at no more than some 64 KiB per owner kept.
constexpr size_t kRememberedDescriptors = 64;
constexpr size_t kMaxRememberedDescriptorBytes = 1024;

// Release and settle datagrams the runtime's object thread takes in one receive; a burst of
// more takes a receive per this many (its stack holds them, some 2 KiB).
constexpr size_t kReleasesPerReceive = 16;

// How long the state of an owner of objects (pidfd, death watch, idle connections) stays after
// the last binder of its objects held here went, so that an owner sending object after object
// pays for its watch once: far longer than a call takes, and short enough that nothing of an
// owner is left a moment after its objects are.
constexpr int kKeptStateMillis = 10;

// Owners whose state stays so at once: a pidfd and a connection or two each, few enough for
// any descriptor limit; the one kept longest ago makes room for a new one.
constexpr size_t kKeptOwnerStates = 16;

// Longest a thread polls its socket (a reply, a client's next request) before it blocks:
// a cross-CPU wake-up costs some 10-20 us here, so a poll longer than that costs more CPU
// than the sleep it saves, and a reply that takes longer is not a small call's.
constexpr uint32_t kMaxSpinMicros = 20;

}  // namespace binder_host::ipc
