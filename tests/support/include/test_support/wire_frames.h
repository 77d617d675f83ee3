// Frames of the ipc layer written byte by byte, for the tests and fuzz targets that play a
// peer: well-formed frames, and frames with any header, section or count a test wants. The
// layout's constants come from the runtime's own headers; what is written here is checked by
// nothing, so that a peer can send what the runtime must refuse.
#pragma once

#include <android/binder_status.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/frame.h"

namespace quelt_wire {

namespace ipc = binder_host::ipc;

using Bytes = std::vector<uint8_t>;

constexpr size_t kHeaderSize = ipc::kFrameHeaderSize;
constexpr uint32_t kMagic = ipc::kFrameMagic;
constexpr uint16_t kVersion = ipc::kProtocolVersion;
constexpr uint16_t kTransaction = static_cast<uint16_t>(ipc::FrameKind::kTransaction);
constexpr uint16_t kReply = static_cast<uint16_t>(ipc::FrameKind::kReply);
constexpr uint16_t kDump = static_cast<uint16_t>(ipc::FrameKind::kDump);
constexpr uint32_t kSenderOwned = static_cast<uint32_t>(ipc::ObjectKind::kSenderOwned);
constexpr uint32_t kReceiverOwned = static_cast<uint32_t>(ipc::ObjectKind::kReceiverOwned);
constexpr uint32_t kReceiverPublished = static_cast<uint32_t>(ipc::ObjectKind::kReceiverPublished);
constexpr uint32_t kThirdOwned = static_cast<uint32_t>(ipc::ObjectKind::kThirdOwned);
constexpr uint32_t kThirdPublished = static_cast<uint32_t>(ipc::ObjectKind::kThirdPublished);

// Little-endian fields, as every field of a frame is.
void put32(Bytes* out, uint32_t v);
void put64(Bytes* out, uint64_t v);
uint16_t get16(const uint8_t* p);
uint32_t get32(const uint8_t* p);
uint64_t get64(const uint8_t* p);

// A header of this protocol's magic and version declaring payload.size() bytes, then them.
Bytes frame(uint16_t kind, const Bytes& payload);
// A header of any magic, version and kind declaring `length` bytes, then `payload`.
Bytes frame(uint32_t magic, uint16_t version, uint16_t kind, uint32_t length,
            const Bytes& payload = {});

// An entry of an object section. `name` is written only for kReceiverPublished (by section(),
// which sets that entry's token to the name's index) and the third process's kinds.
struct Object {
    uint32_t offset;
    uint32_t kind;
    uint64_t token;
    std::string name = {};
};

// Counts a section claims beyond what it holds: of entries, and of service names.
struct Tweak {
    int64_t entries = 0;
    int64_t names = 0;
};

// The object section as the runtime's encoder lays it out (the endpoint name when an entry
// is sender-owned, the service names when one is published, the third processes' names when
// one is a third process's), except that kinds, offsets and names are not checked.
Bytes section(const std::vector<Object>& objects, const std::string& endpoint,
              const Tweak& tweak = {});
// A section of exactly what is given: the count (the entries' own unless `count` is set),
// the entries as they are, and the endpoint name only when `endpoint` is given.
Bytes objectSection(const std::vector<Object>& objects, const std::string* endpoint = nullptr,
                    int64_t count = -1);

// A transaction frame of an already written section and parcel.
Bytes rawTransaction(uint32_t code, uint32_t flags, uint64_t target, const Bytes& section,
                     const Bytes& parcel);
Bytes transaction(uint32_t code, uint32_t flags, const Bytes& parcel, uint64_t target = 0,
                  const std::vector<Object>& objects = {}, const std::string& endpoint = {},
                  const Tweak& tweak = {});
// A reply; a failed status carries neither section nor parcel.
Bytes reply(binder_status_t status, const Bytes& parcel, const std::vector<Object>& objects = {},
            const std::string& endpoint = {}, const Tweak& tweak = {});
Bytes dump(uint64_t target, const std::vector<std::string>& args);

}  // namespace quelt_wire
