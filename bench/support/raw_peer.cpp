/*
 * Plays one end of a byte ping-pong with a child process over a socket pair, so a round trip can
 * be timed with no library in between. The constructor makes the pair, hands one end to the child
 * and sets fd_ last, so a negative fd_ means setup failed and roundTrip returns false. Both
 * buffers are sized once for the largest payload, so no round trip allocates.
 */
#include "raw_peer.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "wire.h"

namespace qbench {

RawPeer::RawPeer(int spinMicros)
    : spinMicros_(spinMicros), out_(kRawMaxPayload + sizeof(RawHeader), 'q'), in_(kRawMaxPayload) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    std::vector<std::string> args = {selfDir() + "/quelt-bench-peer", "raw", std::to_string(sv[1])};
    if (spinMicros > 0) args.push_back(std::to_string(spinMicros));
    child_ = Child::spawn(args, {sv[1]});
    // With this copy left open, a dead peer would never show as end of stream on sv[0].
    close(sv[1]);
    if (child_.pid() <= 0) {
        close(sv[0]);
        return;
    }
    fd_ = sv[0];
}

RawPeer::~RawPeer() {
    if (fd_ >= 0) close(fd_);  // the peer sees the end of the stream and exits
}

bool RawPeer::roundTrip(size_t requestBytes, size_t replyBytes) {
    if (fd_ < 0 || requestBytes < sizeof(RawHeader)) return false;
    // A 100-byte request is the 8-byte header and 92 bytes of payload.
    size_t payload = requestBytes - sizeof(RawHeader);
    if (payload > kRawMaxPayload || replyBytes > kRawMaxPayload) return false;
    RawHeader h{static_cast<uint32_t>(payload), static_cast<uint32_t>(replyBytes)};
    std::memcpy(out_.data(), &h, sizeof h);
    // One send for the whole request, as an ipc layer that frames into one buffer does.
    const char* p = out_.data();
    size_t left = requestBytes;
    while (left > 0) {
        ssize_t n = send(fd_, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    char* q = in_.data();
    left = replyBytes;
    while (left > 0) {
        ssize_t n = receivePolling(fd_, q, left, spinMicros_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        q += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace qbench
