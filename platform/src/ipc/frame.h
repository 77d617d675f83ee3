// The framing of messages between a client and a service process.
//
// Every message is a 12-byte header followed by `length` payload bytes, all little-endian:
//   u32 magic "QBND" | u16 version | u16 kind | u32 length
// Payloads by kind:
//   transaction  u32 code | u32 flags | request parcel bytes
//   reply        i32 transaction status | reply parcel bytes (only when the status is OK)
//   dump         u32 argc | argc x (u32 length | bytes); the descriptor to dump to travels
//                beside the frame's bytes as SCM_RIGHTS
// A request with FLAG_ONEWAY gets no reply; every other request gets exactly one, in order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace binder_host::ipc {

constexpr uint32_t kFrameMagic = 0x444e4251;  // the bytes "QBND"
constexpr uint16_t kProtocolVersion = 1;
constexpr size_t kFrameHeaderSize = 12;
constexpr size_t kTransactionPrefixSize = 8;  // code, flags
constexpr size_t kReplyPrefixSize = 4;        // status

enum class FrameKind : uint16_t {
    kTransaction = 1,
    kReply = 2,
    kDump = 3,
};

enum class HeaderError {
    kNone,
    kBadMagic,
    kBadVersion,
    kBadKind,
    kTooLong,
};

struct FrameHeader {
    FrameKind kind;
    uint32_t length;
};

inline void putU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t getU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Writes a header for `length` payload bytes into kFrameHeaderSize bytes at `p`.
void encodeHeader(uint8_t* p, FrameKind kind, uint32_t length);

// Reads the kFrameHeaderSize bytes at `p`. kNone fills *out; any error leaves it untouched.
HeaderError decodeHeader(const uint8_t* p, FrameHeader* out);

// A dump frame's payload for the given arguments (each must be non-null).
std::vector<uint8_t> encodeDumpArgs(const char* const* args, uint32_t numArgs);

// Splits a dump frame's payload into its arguments. False for a payload that is not exactly
// a well-formed argument list (too many arguments, a length past the end, trailing bytes, an
// argument with a zero byte); *out is untouched then.
bool decodeDumpArgs(const uint8_t* payload, size_t length, std::vector<std::string>* out);

}  // namespace binder_host::ipc
