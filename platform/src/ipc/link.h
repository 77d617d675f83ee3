// One connection's socket as a link for frames, the same on both sides: the frame reader over
// it, the receives that feed the reader, and whole frames out. A client's call connection
// and a service's connection are each one of these, with what only that side does around it
// (the client's reply buffer and nested answers, the service's turns, linger and queue).
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipc/calls.h"
#include "ipc/frame.h"
#include "ipc/sides.h"
#include "ipc/socket_io.h"
#include "ipc/spin_budget.h"

namespace binder_host::ipc {

// Hidden: used only inside the library, so that its calls are direct and may be inlined, as
// they were when each side had a link of its own in its own unit.
class __attribute__((visibility("hidden"))) SocketLink : public FrameLink {
  public:
    // How one side reads its socket.
    struct Reading {
        uint32_t acceptedKinds;       // kindBit()s the reader takes
        std::atomic<size_t>* budget;  // counts the reader's storage; may be null
        Sender fallback;              // the sender of bytes that carry no credentials
        size_t maxFds;                // descriptors that may wait for a frame
        ReceiveMode mode;             // how receiveFrame's receives wait
        uint8_t* scratch;             // where receiveFrame reads between frames; may be null
        size_t scratchSize;           // its size
        size_t firstChunk;            // receiveFrame's room before a frame's header is in
        size_t laterChunk;            // and once it is
        // With ReceiveMode::kBlocking, the budget for polling before each blocking receive
        // (spin_budget.h); null: never polls.
        SpinBudget* spin = nullptr;
        // Until this process can be called back (callableBack), receives ask for neither
        // credentials nor descriptors: for a client's call connection, which takes none of
        // the latter and needs the former only for calls nested in its call.
        bool plainReplies = false;
    };

    // `fd` stays the caller's, and open for as long as the link is.
    SocketLink(int fd, const Reading& reading)
        : reader_(reading.acceptedKinds, reading.budget), fd_(fd), reading_(reading) {}
    SocketLink(const SocketLink&) = delete;
    SocketLink& operator=(const SocketLink&) = delete;

    // Sends the `count` (1 or 2) buffers as one frame, whole, waiting for room as long as it
    // takes (awaitSocket). False when the connection failed.
    bool sendFrame(const struct iovec* parts, int count) override;
    // The next frame, receiving (as Reading says) and waiting (awaitSocket) until it is in.
    bool receiveFrame(Frame* out) override;

    // What one receive into the reader came to.
    enum class Receipt {
        kBytes,       // *got bytes arrived and are committed to the reader
        kNothing,     // nothing to read right now
        kEnd,         // the peer closed its sending side (ended() from now on)
        kFailed,      // the socket reported an error
        kTooManyFds,  // more descriptors came than Reading::maxFds may wait
        kNoRoom,      // no memory for the reader's room
        kWhole,       // *got bytes arrived as one whole frame, in *whole, the reader untouched
    };
    // One receive of at most `chunk` bytes into the reader's room (`scratch` between frames),
    // waiting as `mode` says. *room is the room that was offered. With `whole`, bytes that are
    // one whole frame in the scratch are that frame (FrameReader::takeWhole), not committed:
    // a small call's request or reply, decoded where it lies with no turn of the reader.
    [[nodiscard]] Receipt receiveOnce(uint8_t* scratch, size_t scratchSize, size_t chunk,
                                      ReceiveMode mode, size_t* got, size_t* room,
                                      Frame* whole = nullptr);

    int fd() const { return fd_; }
    // The peer closed its sending side: what the reader holds is all there will be.
    bool ended() const { return ended_; }

  protected:
    ~SocketLink() override = default;

    // The link carries nothing more (its side gave it up); checked before every wait.
    virtual bool halted() const = 0;
    // Bytes moved either way.
    virtual void progressed() {}
    // Waits until the socket can take bytes (POLLOUT) or has some (POLLIN); false when it
    // broke or the link halted.
    bool awaitSocket(short events);

    FrameReader reader_;
    // Descriptors that came with the bytes, oldest first, until a frame takes them.
    std::vector<UniqueFd> fds_;

  private:
    // One receive of receiveFrame, polling first as Reading::spin allows.
    Receipt receiveWaiting(size_t chunk, size_t* got, size_t* room, Frame* whole) {
        SpinBudget* const budget = reading_.spin;
        if (budget == nullptr || reading_.mode != ReceiveMode::kBlocking) {
            return receiveOnce(reading_.scratch, reading_.scratchSize, chunk, reading_.mode, got,
                               room, whole);
        }
        const uint32_t allowed = budget->allowance(spinCanPay());
        if (allowed == 0) return receiveBlocking(chunk, got, room, whole);
        return pollThenReceive(allowed, chunk, got, room, whole);
    }
    // Polls for up to `allowed` ns, then blocks.
    __attribute__((noinline)) Receipt pollThenReceive(uint32_t allowed, size_t chunk, size_t* got,
                                                      size_t* room, Frame* whole);
    // A receive that waits, for a link that polls (Reading::spin) once polling is over or not
    // allowed. Where the thread runs on one CPU, the wait for a new frame is a poll() for
    // POLLIN and then a receive that does not wait (spinOnOneCpu says why).
    Receipt receiveBlocking(size_t chunk, size_t* got, size_t* room, Frame* whole) {
        if (reader_.pending() == 0 && spinOnOneCpu()) {
            if (!awaitSocket(POLLIN)) return Receipt::kFailed;
            return receiveOnce(reading_.scratch, reading_.scratchSize, chunk,
                               ReceiveMode::kNonBlocking, got, room, whole);
        }
        return receiveOnce(reading_.scratch, reading_.scratchSize, chunk, ReceiveMode::kBlocking,
                           got, room, whole);
    }

    const int fd_;
    const Reading reading_;
    bool ended_ = false;
};

// Inline: a call's every receive goes through it, on both sides.
inline SocketLink::Receipt SocketLink::receiveOnce(uint8_t* scratch, size_t scratchSize,
                                                   size_t chunk, ReceiveMode mode, size_t* got,
                                                   size_t* room, Frame* whole) {
    *room = 0;
    uint8_t* into = reader_.room(scratch, scratchSize, chunk, room);
    if (*room == 0) return Receipt::kNoRoom;
    size_t n = 0;
    ucred sender{};
    bool haveSender = false;
    bool truncated = false;
    const IoResult result =
        reading_.plainReplies && !callableBack()
            ? receivePlain(fd_, into, *room, &n, mode)
            : receiveSome(fd_, into, *room, &n, &sender, &haveSender, &fds_, &truncated, mode);
    if (result == IoResult::kEof) ended_ = true;
    // Descriptors are looked at even when the bytes end the connection, so that none stays.
    if (fds_.size() > reading_.maxFds || truncated) {
        // A side that takes none closes them at once.
        if (reading_.maxFds == 0) fds_.clear();
        return Receipt::kTooManyFds;
    }
    switch (result) {
        case IoResult::kDone:
            break;
        case IoResult::kWouldBlock:
            return Receipt::kNothing;
        case IoResult::kEof:
            return Receipt::kEnd;
        case IoResult::kError:
            return Receipt::kFailed;
    }
    progressed();
    *got = n;
    const Sender from = haveSender ? Sender{sender.uid, sender.pid} : reading_.fallback;
    if (whole != nullptr && scratch != nullptr && into == scratch &&
        reader_.takeWhole(into, n, from, whole)) {
        return Receipt::kWhole;
    }
    reader_.commit(n, from);
    return Receipt::kBytes;
}

}  // namespace binder_host::ipc
