// What the ipc layer must make of a byte stream, worked out here from the protocol's
// constants alone, for the ipc fuzzers to compare the runtime's behaviour against.
// The constants come from the runtime's own headers so that the two cannot drift apart; the
// reading rules are written out again on purpose.
#pragma once

#include <android/binder_status.h>

#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "ipc/frame.h"
#include "ipc/limits.h"
#include "remote.h"

namespace quelt_fuzz::frames {

namespace ipc = binder_host::ipc;

constexpr size_t kHeaderSize = ipc::kFrameHeaderSize;
constexpr uint32_t kDescriptorTransaction = binder_host::kDescriptorTransaction;
constexpr uint32_t kPingTransaction = binder_host::kPingTransaction;
constexpr uint16_t kTransaction = static_cast<uint16_t>(ipc::FrameKind::kTransaction);
constexpr uint16_t kReply = static_cast<uint16_t>(ipc::FrameKind::kReply);
constexpr uint16_t kDump = static_cast<uint16_t>(ipc::FrameKind::kDump);

inline uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline Bytes frame(uint16_t kind, const Bytes& payload) {
    Bytes out;
    put32(&out, ipc::kFrameMagic);
    out.push_back(static_cast<uint8_t>(ipc::kProtocolVersion));
    out.push_back(static_cast<uint8_t>(ipc::kProtocolVersion >> 8));
    out.push_back(static_cast<uint8_t>(kind));
    out.push_back(static_cast<uint8_t>(kind >> 8));
    put32(&out, static_cast<uint32_t>(payload.size()));
    append(&out, payload);
    return out;
}

inline Bytes reply(binder_status_t status, const Bytes& parcel) {
    Bytes payload;
    put32(&payload, static_cast<uint32_t>(status));
    append(&payload, parcel);
    return frame(kReply, payload);
}

inline Bytes transaction(uint32_t code, uint32_t flags, const Bytes& parcel) {
    Bytes payload;
    put32(&payload, code);
    put32(&payload, flags);
    append(&payload, parcel);
    return frame(kTransaction, payload);
}

struct Header {
    bool valid = false;  // magic, version, a known kind, a length within the limit
    uint16_t kind = 0;
    uint32_t length = 0;
};

inline Header header(const uint8_t* p) {
    Header h;
    h.kind = get16(p + 6);
    h.length = get32(p + 8);
    h.valid = get32(p) == ipc::kFrameMagic && get16(p + 4) == ipc::kProtocolVersion &&
              (h.kind == kTransaction || h.kind == kReply || h.kind == kDump) &&
              h.length <= ipc::kMaxFramePayload;
    return h;
}

// What a client's call returns when the service answers with `stream` and hangs up.
struct ReplyOutcome {
    binder_status_t status = STATUS_OK;
    Bytes body;  // the reply parcel's bytes, on STATUS_OK
    // The client reads the start of a reply in one go and refuses a first read that holds
    // more than the frame. How much the first read takes depends on the socket; when the
    // stream goes on past the frame, the outcome had the first read stopped at the frame's
    // end is allowed as well.
    bool trailingAmbiguous = false;
    binder_status_t statusIfTrailingUnseen = STATUS_OK;
    Bytes bodyIfTrailingUnseen;
};

inline ReplyOutcome expectReply(const Bytes& s) {
    ReplyOutcome out;
    if (s.size() < kHeaderSize) {
        // The service hung up before a header; its process lives, so the binder does too.
        out.status = STATUS_FAILED_TRANSACTION;
        return out;
    }
    const Header h = header(s.data());
    if (!h.valid || h.kind != kReply || h.length < ipc::kReplyPrefixSize) {
        out.status = STATUS_FAILED_TRANSACTION;
        return out;
    }
    const size_t available = s.size() - kHeaderSize;
    if (available < h.length) {
        out.status = STATUS_FAILED_TRANSACTION;  // cut off inside the payload
        return out;
    }
    const uint8_t* payload = s.data() + kHeaderSize;
    binder_status_t status = static_cast<binder_status_t>(get32(payload));
    if (status > 0) status = STATUS_UNKNOWN_ERROR;  // not a status: refused as unknown
    Bytes body;
    if (status == STATUS_OK) body.assign(payload + ipc::kReplyPrefixSize, payload + h.length);
    const size_t firstRead = s.size() < ipc::kReplyFirstRead ? s.size() : ipc::kReplyFirstRead;
    if (firstRead - kHeaderSize > h.length) {
        out.status = STATUS_FAILED_TRANSACTION;
        out.trailingAmbiguous = true;
        out.statusIfTrailingUnseen = status;
        out.bodyIfTrailingUnseen = body;
        return out;
    }
    out.status = status;
    out.body = body;
    return out;
}

}  // namespace quelt_fuzz::frames
