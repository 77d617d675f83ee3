#include "ipc/link.h"

#include <assert.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

namespace binder_host::ipc {

bool SocketLink::sendFrame(const iovec* parts, int count) {
    assert(count >= 1 && count <= 2);
    iovec rest[2] = {parts[0], count > 1 ? parts[1] : iovec{nullptr, 0}};
    int first = 0;
    for (;;) {
        while (first < 2 && rest[first].iov_len == 0) ++first;
        if (first == 2) return true;
        size_t sent = 0;
        switch (sendSome(fd_, rest + first, 2 - first, &sent)) {
            case IoResult::kDone:
                break;
            case IoResult::kWouldBlock:
            case IoResult::kEof:
                if (!awaitSocket(POLLOUT)) return false;
                continue;
            case IoResult::kError:
                return false;
        }
        progressed();
        advanceParts(rest + first, static_cast<size_t>(2 - first), sent);
    }
}

bool SocketLink::receiveFrame(Frame* out) {
    for (;;) {
        if (halted()) return false;
        bool got = false;
        if (reader_.next(out, &got) != ReadError::kNone) return false;
        if (got) return true;
        if (ended_) return false;
        // A typical frame comes whole in the first read; once its header is in, the rest of
        // a large one is read in as few calls as its size allows.
        const size_t chunk =
            reader_.pending() >= kFrameHeaderSize ? reading_.laterChunk : reading_.firstChunk;
        size_t n = 0;
        size_t room = 0;
        // With nothing of a frame held, a frame that comes whole in this receive is taken as
        // it lies in the scratch.
        switch (receiveWaiting(chunk, &n, &room, reader_.pending() == 0 ? out : nullptr)) {
            case Receipt::kWhole:
                return true;
            case Receipt::kBytes:
                continue;
            case Receipt::kNothing:
                if (!awaitSocket(POLLIN)) return false;
                continue;
            case Receipt::kEnd:
            case Receipt::kFailed:
            case Receipt::kTooManyFds:
            case Receipt::kNoRoom:
                return false;
        }
    }
}

SocketLink::Receipt SocketLink::pollThenReceive(uint32_t allowed, size_t chunk, size_t* got,
                                                size_t* room, Frame* whole) {
    SpinBudget& budget = *reading_.spin;
    Receipt receipt = Receipt::kNothing;
    const SpinWait spun = spinFor(budget, allowed, [&] {
        receipt = receiveOnce(reading_.scratch, reading_.scratchSize, chunk,
                              ReceiveMode::kNonBlocking, got, room, whole);
        return receipt == Receipt::kNothing ? Poll::kNothing : Poll::kReady;
    });
    if (spun.outcome == SpinWait::Outcome::kReady) return receipt;
    receipt = receiveOnce(reading_.scratch, reading_.scratchSize, chunk, ReceiveMode::kBlocking,
                          got, room, whole);
    finishWait(budget, spun);
    return receipt;
}

bool SocketLink::awaitSocket(short events) {
    pollfd p{fd_, events, 0};
    for (;;) {
        if (halted()) return false;
        const int n = poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A hang-up still leaves bytes to read; a send would fail and say so.
        return (p.revents & POLLNVAL) == 0;
    }
}

}  // namespace binder_host::ipc
