/*
 * Builds frames as byte vectors in little-endian order, whatever the byte order of the host. A
 * payload is put together first: a transaction, and a reply that succeeded, carry their object
 * section ahead of the parcel bytes, while a dump carries its arguments as strings with a length
 * in front. The payload then goes through the two-argument frame(), which supplies the magic, the
 * version and the true length and passes them to the five-argument one that writes the header. A
 * test that wants a wrong header calls that one directly. Nothing is kept between calls.
 */
#include "test_support/wire_frames.h"

namespace quelt_wire {

void put32(Bytes* out, uint32_t v) {
    // Lowest byte first: 0x11223344 is appended as 44 33 22 11.
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put64(Bytes* out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v));
    put32(out, static_cast<uint32_t>(v >> 32));
}

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t get32(const uint8_t* p) {
    // Each byte is widened to unsigned before the shift. As a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t get64(const uint8_t* p) {
    return uint64_t{get32(p)} | uint64_t{get32(p + 4)} << 32;
}

namespace {

void append(Bytes* out, const Bytes& more) {
    out->insert(out->end(), more.begin(), more.end());
}

void putString(Bytes* out, const std::string& s) {
    // The length counts bytes, and neither a terminator nor padding follows: "ab" becomes 02 00 00
    // 00 61 62.
    put32(out, static_cast<uint32_t>(s.size()));
    out->insert(out->end(), s.begin(), s.end());
}

void putEntry(Bytes* out, uint32_t offset, uint32_t kind, uint64_t token) {
    put32(out, offset);
    put32(out, kind);
    put64(out, token);
}

}  // namespace

Bytes frame(uint32_t magic, uint16_t version, uint16_t kind, uint32_t length,
            const Bytes& payload) {
    Bytes out;
    out.reserve(kHeaderSize + payload.size());
    put32(&out, magic);
    out.push_back(static_cast<uint8_t>(version));
    out.push_back(static_cast<uint8_t>(version >> 8));
    out.push_back(static_cast<uint8_t>(kind));
    out.push_back(static_cast<uint8_t>(kind >> 8));
    // Written as given, even when it differs from payload.size().
    put32(&out, length);
    append(&out, payload);
    return out;
}

Bytes frame(uint16_t kind, const Bytes& payload) {
    return frame(kMagic, kVersion, kind, static_cast<uint32_t>(payload.size()), payload);
}

Bytes section(const std::vector<Object>& objects, const std::string& endpoint, const Tweak& tweak) {
    Bytes out;
    // Added as signed 64-bit numbers so that a tweak can lower the count: two objects with entries
    // = -1 declare one, and none with -1 wraps to 0xFFFFFFFF.
    put32(&out, static_cast<uint32_t>(static_cast<int64_t>(objects.size()) + tweak.entries));
    bool senderOwned = false;
    std::vector<const std::string*> names;
    std::vector<const std::string*> third;
    for (const Object& o : objects) {
        // The index is taken before the name is pushed below, so the first published entry gets
        // token 0 and the second 1.
        putEntry(&out, o.offset, o.kind, o.kind == kReceiverPublished ? names.size() : o.token);
        if (o.kind == kReceiverPublished) names.push_back(&o.name);
        if (o.kind == kThirdOwned || o.kind == kThirdPublished) third.push_back(&o.name);
        senderOwned = senderOwned || o.kind == kSenderOwned;
    }
    if (senderOwned) putString(&out, endpoint);
    // A nonzero tweak forces the count out even without names, so names = 1 claims a name that
    // does not follow.
    if (!names.empty() || tweak.names != 0) {
        put32(&out, static_cast<uint32_t>(static_cast<int64_t>(names.size()) + tweak.names));
        for (const std::string* n : names) putString(&out, *n);
    }
    if (!third.empty()) {
        put32(&out, static_cast<uint32_t>(third.size()));
        for (const std::string* n : third) putString(&out, *n);
    }
    return out;
}

Bytes objectSection(const std::vector<Object>& objects, const std::string* endpoint,
                    int64_t count) {
    Bytes out;
    // A count of 0 is a real value here and hides the entries; only a negative one means unset.
    put32(&out, count >= 0 ? static_cast<uint32_t>(count) : static_cast<uint32_t>(objects.size()));
    for (const Object& o : objects) putEntry(&out, o.offset, o.kind, o.token);
    if (endpoint != nullptr) putString(&out, *endpoint);
    return out;
}

Bytes rawTransaction(uint32_t code, uint32_t flags, uint64_t target, const Bytes& section,
                     const Bytes& parcel) {
    Bytes payload;
    put32(&payload, code);
    put32(&payload, flags);
    put64(&payload, target);
    append(&payload, section);
    append(&payload, parcel);
    return frame(kTransaction, payload);
}

Bytes transaction(uint32_t code, uint32_t flags, const Bytes& parcel, uint64_t target,
                  const std::vector<Object>& objects, const std::string& endpoint,
                  const Tweak& tweak) {
    return rawTransaction(code, flags, target, section(objects, endpoint, tweak), parcel);
}

Bytes reply(binder_status_t status, const Bytes& parcel, const std::vector<Object>& objects,
            const std::string& endpoint, const Tweak& tweak) {
    // The status is written into the section's storage, ahead of it: the same bytes as
    // appending both, without the insert into an empty vector that g++ 12 at -O3 takes for an
    // overflow.
    Bytes payload = status == STATUS_OK ? section(objects, endpoint, tweak) : Bytes();
    payload.insert(payload.begin(), 4, 0);
    for (int i = 0; i < 4; ++i) {
        payload[static_cast<size_t>(i)] =
            static_cast<uint8_t>(static_cast<uint32_t>(status) >> (8 * i));
    }
    if (status == STATUS_OK) append(&payload, parcel);
    return frame(kReply, payload);
}

Bytes dump(uint64_t target, const std::vector<std::string>& args) {
    Bytes payload;
    put64(&payload, target);
    put32(&payload, static_cast<uint32_t>(args.size()));
    for (const std::string& a : args) putString(&payload, a);
    return frame(kDump, payload);
}

}  // namespace quelt_wire
