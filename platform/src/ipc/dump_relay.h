// Runs a binder's dump callback for another process without letting that process hold the
// serving thread: the callback writes into a pipe of the runtime's own, and a relay thread
// carries the bytes on to the descriptor the client sent, within a time limit.
#pragma once

#include <android/binder_status.h>
#include <signal.h>

#include <chrono>
#include <functional>

namespace binder_host::ipc {

// Keeps SIGPIPE from the calling thread while alive. A dump callback writes to a descriptor
// whose reader may be gone; that must not kill the service. The signal a write raises goes to
// the writing thread, so it stays pending while blocked and is taken away before the mask is
// restored (one that was pending already when the scope began is left alone).
class NoSigpipeScope {
  public:
    NoSigpipeScope();
    ~NoSigpipeScope();
    NoSigpipeScope(const NoSigpipeScope&) = delete;
    NoSigpipeScope& operator=(const NoSigpipeScope&) = delete;

  private:
    sigset_t pipe_;
    sigset_t saved_;
    bool wasPending_;
};

// How a relayed dump ended.
enum class DumpEnd {
    // The callback returned and everything it wrote reached the target.
    kComplete,
    // The time limit passed first; what the callback wrote after that was refused.
    kTimedOut,
    // The requesting client's connection hung up or failed.
    kPeerClosed,
    // Writing to the target failed (its reader is gone, its disk is full, ...), or the
    // target is not an open descriptor, in which case the callback did not run.
    kTargetFailed,
    // A pipe, an event descriptor or the relay thread could not be had; the callback did not
    // run.
    kNoResources,
    // Another dump is running in this process; the callback did not run. Refused at once
    // rather than queued, so that a slow dump cannot stack up serving threads behind it.
    kBusy,
};

// Runs `dump` on the calling thread with the write end of a pipe of the runtime's own, whose
// bytes a relay thread copies to `target`, and returns once the callback has returned and what
// it wrote has been delivered, or the relay gave up. The relay gives up when `limit` has passed
// since the call began (zero or less: at once), when `connection` reports a hang-up or an
// error (it is only polled, never read or written; -1 for none), or when writing to `target`
// fails. It then closes the pipe's read end, so that the callback's further writes fail with
// EPIPE; SIGPIPE is blocked on the calling thread meanwhile (NoSigpipeScope). A callback that
// stops at its first failed write therefore returns soon after; one that ignores failures or
// never writes is not cut short, and the call waits for it.
//
// `target` is never made non-blocking, since its open file description is the client's as
// well: the relay writes only after poll() reports it writable, at most PIPE_BUF bytes at a
// time to a pipe or FIFO, with MSG_DONTWAIT to a socket, and plainly to anything else.
//
// Only one dump runs in a process at a time; a call made while another runs returns kBusy at
// once. The descriptor handed to `dump` is closed when it returns, and what is written to a
// copy of it afterwards is not delivered. Neither `target` nor `connection` is closed here.
//
// Returns how the dump ended. *status is what `dump` returned; it is left untouched when the
// callback did not run (kBusy, kNoResources, or kTargetFailed for a `target` that is not
// open).
// `dump` must be callable and `status` non-null.
DumpEnd runDumpRelayed(int target, int connection, std::chrono::milliseconds limit,
                       const std::function<binder_status_t(int fd)>& dump, binder_status_t* status);

}  // namespace binder_host::ipc
