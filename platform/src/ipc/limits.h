// Every bound the ipc layer puts on what it reads, writes or keeps.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace binder_host::ipc {

// Largest request or reply parcel: the size of one transaction buffer on a device, so that a
// call that works on a host cannot fail there for its size.
constexpr size_t kMaxParcelBytes = size_t{1} << 20;

// Largest frame payload: a parcel plus the code and flags in front of it. Anything longer is
// a peer that does not speak the protocol.
constexpr size_t kMaxFramePayload = kMaxParcelBytes + 8;

// Dump arguments are command-line words; more than this many is not a dump request.
constexpr uint32_t kMaxDumpArgs = 256;

// Descriptors a peer may have queued on one connection before the dump frames that own them
// arrive; a well-behaved client sends exactly one with each dump frame.
constexpr size_t kMaxPendingFds = 4;

// Descriptors accepted by one receive; the control buffer is sized for this many.
constexpr size_t kMaxFdsPerReceive = 4;

// Bytes read from a connection in one receive: large enough that a full request needs few
// system calls, small enough that an idle connection's buffer stays cheap.
constexpr size_t kReadChunk = 64 * 1024;

// Bytes a client reads at once when a reply begins: a typical reply arrives in one read.
constexpr size_t kReplyFirstRead = 4096;

// A buffer that grew past this for one large frame is given back once it is empty.
constexpr size_t kKeptBufferBytes = 2 * kReadChunk;

// Connections one process serves at once; beyond this new ones are closed at once, so that a
// flood of clients exhausts neither descriptors nor memory.
constexpr size_t kMaxServedConnections = 4096;

// Pending connections the kernel queues for a listening socket before connect() blocks.
constexpr int kListenBacklog = 256;

// A reply that cannot be written for this long goes to a client that stopped reading; its
// connection is dropped so that the serving thread is freed.
constexpr int kReplySendTimeoutSeconds = 30;

// After accept() ran out of descriptors, the listener is retried after this pause instead of
// spinning on a connection that cannot be taken.
constexpr int kAcceptRetryMillis = 50;

// Idle connections a client keeps per remote binder for the next calls; more concurrent
// callers get connections of their own that are closed after their call.
constexpr size_t kMaxIdleConnections = 32;

// waitForService re-checks at least this often even while inotify is silent (a replaced or
// recreated runtime directory sends no event for its new entries).
constexpr int kWaitRecheckMillis = 1000;

// Re-check interval of waitForService when inotify is not available.
constexpr int kWaitFallbackMillis = 50;

// Deaths the watcher takes from one wait; more simply wait for the next round.
constexpr int kWatchEventsPerWait = 16;

// Buffer for draining inotify events; their content is not needed, only that they came.
constexpr size_t kInotifyReadBytes = 4096;

// Threads ABinderProcess_startThreadPool starts unless told otherwise.
constexpr uint32_t kDefaultMaxThreads = 15;

}  // namespace binder_host::ipc
