// The floor of a cross-process call: a ping-pong of plain bytes over a Unix-domain stream
// socket with a child process, no library between the two ends.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "process.h"

namespace qbench {

// The ipc layer wraps a request parcel in 32 bytes of framing (frame header, code, flags,
// 64-bit target, object count) and an ok reply parcel in 20 (frame header, status, object
// count); a raw round trip standing for a call carries as much, its own 8-byte header
// included. A parcel holding binders carries their object section on top (objects_rig.h).
constexpr size_t kRequestFraming = 32;
constexpr size_t kReplyFraming = 20;

class RawPeer {
  public:
    // Starts quelt-bench-peer on one end of a new socket pair; ok() tells whether it did.
    // With `spinMicros`, both ends poll that long before each blocking receive.
    explicit RawPeer(int spinMicros = 0);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    bool ok() const { return fd_ >= 0; }
    pid_t pid() const { return child_.pid(); }  // the peer process

    // One round trip: `requestBytes` out (header included, at least 8), `replyBytes` back.
    // False when the peer is gone or a size exceeds what it accepts.
    bool roundTrip(size_t requestBytes, size_t replyBytes);

  private:
    int fd_ = -1;
    int spinMicros_ = 0;
    Child child_;
    std::vector<char> out_;
    std::vector<char> in_;
};

}  // namespace qbench
