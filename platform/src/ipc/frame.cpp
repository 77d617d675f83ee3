#include "ipc/frame.h"

#include <string.h>

#include "ipc/limits.h"

namespace binder_host::ipc {

void encodeHeader(uint8_t* p, FrameKind kind, uint32_t length) {
    putU32(p, kFrameMagic);
    const auto k = static_cast<uint16_t>(kind);
    p[4] = static_cast<uint8_t>(kProtocolVersion);
    p[5] = static_cast<uint8_t>(kProtocolVersion >> 8);
    p[6] = static_cast<uint8_t>(k);
    p[7] = static_cast<uint8_t>(k >> 8);
    putU32(p + 8, length);
}

HeaderError decodeHeader(const uint8_t* p, FrameHeader* out) {
    if (getU32(p) != kFrameMagic) return HeaderError::kBadMagic;
    const uint16_t version = static_cast<uint16_t>(p[4] | p[5] << 8);
    if (version != kProtocolVersion) return HeaderError::kBadVersion;
    const uint16_t kind = static_cast<uint16_t>(p[6] | p[7] << 8);
    if (kind != static_cast<uint16_t>(FrameKind::kTransaction) &&
        kind != static_cast<uint16_t>(FrameKind::kReply) &&
        kind != static_cast<uint16_t>(FrameKind::kDump)) {
        return HeaderError::kBadKind;
    }
    const uint32_t length = getU32(p + 8);
    if (length > kMaxFramePayload) return HeaderError::kTooLong;
    out->kind = static_cast<FrameKind>(kind);
    out->length = length;
    return HeaderError::kNone;
}

std::vector<uint8_t> encodeDumpArgs(const char* const* args, uint32_t numArgs) {
    size_t total = 4;
    for (uint32_t i = 0; i < numArgs; ++i) total += 4 + strlen(args[i]);
    std::vector<uint8_t> out(total);
    putU32(out.data(), numArgs);
    size_t at = 4;
    for (uint32_t i = 0; i < numArgs; ++i) {
        const size_t n = strlen(args[i]);
        putU32(out.data() + at, static_cast<uint32_t>(n));
        memcpy(out.data() + at + 4, args[i], n);
        at += 4 + n;
    }
    return out;
}

bool decodeDumpArgs(const uint8_t* payload, size_t length, std::vector<std::string>* out) {
    if (length < 4) return false;
    const uint32_t count = getU32(payload);
    if (count > kMaxDumpArgs) return false;
    std::vector<std::string> args;
    args.reserve(count);
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (length - at < 4) return false;
        const uint32_t n = getU32(payload + at);
        at += 4;
        if (n > length - at) return false;
        const char* text = reinterpret_cast<const char*>(payload + at);
        if (memchr(text, 0, n) != nullptr) return false;
        args.emplace_back(text, n);
        at += n;
    }
    if (at != length) return false;
    *out = std::move(args);
    return true;
}

}  // namespace binder_host::ipc
