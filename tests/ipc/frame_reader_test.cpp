// The frame reader on its own: byte streams cut and joined every way a socket may deliver
// them, broken streams, senders, and what the reader keeps in memory.
#include <gtest/gtest.h>

#include <android/binder_parcel.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "ipc/frame.h"
#include "ipc/limits.h"
#include "remote.h"

using namespace binder_host::ipc;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frameBytes(FrameKind kind, const std::string& payload) {
    Bytes out(kFrameHeaderSize + payload.size());
    encodeHeader(out.data(), kind, static_cast<uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderSize);
    return out;
}

struct Got {
    FrameKind kind;
    std::string payload;
    Sender sender;
};

// Feeds `stream` to `reader` in pieces of the given sizes (the last one repeats), one turn
// per piece, as a connection's event loop would, and collects the frames.
ReadError feed(FrameReader& reader, const Bytes& stream, const std::vector<size_t>& pieces,
               std::vector<Got>* got, const std::vector<Sender>& senders = {Sender{1, 2}},
               size_t scratchSize = 64, size_t chunk = 32) {
    Bytes scratch(scratchSize);
    size_t at = 0;
    size_t turn = 0;
    while (at < stream.size()) {
        size_t room = 0;
        uint8_t* into = reader.room(scratch.data(), scratch.size(), chunk, &room);
        if (room == 0) return ReadError::kNoMemory;
        const size_t piece = pieces[std::min(turn, pieces.size() - 1)];
        const size_t n = std::min({room, piece, stream.size() - at});
        memcpy(into, stream.data() + at, n);
        reader.commit(n, senders[std::min(turn, senders.size() - 1)]);
        at += n;
        ++turn;
        for (;;) {
            Frame frame;
            bool have = false;
            if (ReadError e = reader.next(&frame, &have); e != ReadError::kNone) return e;
            if (!have) break;
            got->push_back(Got{
                frame.kind, std::string(reinterpret_cast<const char*>(frame.payload), frame.length),
                frame.sender});
        }
        if (ReadError e = reader.endTurn(); e != ReadError::kNone) return e;
    }
    return ReadError::kNone;
}

constexpr uint32_t kServiceKinds = kindBit(FrameKind::kTransaction) | kindBit(FrameKind::kDump);
constexpr uint32_t kClientKinds = kindBit(FrameKind::kReply);

TEST(FrameReaderTest, EverySplitAndJoinGivesTheSameFrames) {
    // Frames of 0, 1, a scratch-sized and a many-chunk payload, coalesced in one stream.
    const std::vector<std::string> payloads = {"", "x", std::string(64, 'm'), std::string(300, 'L'),
                                               "end"};
    Bytes stream;
    for (const std::string& p : payloads) {
        const Bytes f = frameBytes(FrameKind::kTransaction, p);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    struct Case {
        const char* name;
        std::vector<size_t> pieces;
        size_t scratch;
    };
    const Case cases[] = {
        {"one byte at a time", {1}, 64},       {"header split", {5, 7, 100}, 64},
        {"ten at a time", {10}, 64},           {"everything at once", {stream.size()}, 4096},
        {"odd sizes", {13, 1, 29, 2, 61}, 64}, {"scratch smaller than a header", {100}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<size_t> budget{0};
        std::vector<Got> got;
        {
            FrameReader reader(kServiceKinds, &budget);
            ASSERT_EQ(feed(reader, stream, c.pieces, &got, {Sender{1, 2}}, c.scratch),
                      ReadError::kNone);
            EXPECT_FALSE(reader.midFrame());
            EXPECT_EQ(reader.held(), 0u) << "nothing is kept between frames";
        }
        EXPECT_EQ(budget.load(), 0u);
        ASSERT_EQ(got.size(), payloads.size());
        for (size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_EQ(got[i].kind, FrameKind::kTransaction);
            EXPECT_EQ(got[i].payload, payloads[i]) << i;
        }
    }
}

TEST(FrameReaderTest, RepliesSplitAcrossReadsReachTheClient) {
    const Bytes reply = frameBytes(FrameKind::kReply, std::string(5000, 'r'));
    for (size_t first : {size_t{1}, size_t{11}, size_t{12}, size_t{13}, size_t{4096}}) {
        SCOPED_TRACE(first);
        FrameReader reader(kClientKinds);
        std::vector<Got> got;
        ASSERT_EQ(feed(reader, reply, {first, 1000}, &got, {Sender{}}, 4096, 4096),
                  ReadError::kNone);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].payload, std::string(5000, 'r'));
    }
}

TEST(FrameReaderTest, BrokenStreamsAreReportedAsSoonAsTheHeaderIsIn) {
    auto header = [](uint32_t magic, uint16_t version, uint16_t kind, uint32_t length) {
        Bytes h(kFrameHeaderSize);
        putU32(h.data(), magic);
        h[4] = static_cast<uint8_t>(version);
        h[6] = static_cast<uint8_t>(kind);
        putU32(h.data() + 8, length);
        return h;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t accepted;
        ReadError want;
    };
    const Case cases[] = {
        {"bad magic", header(0x12345678, kProtocolVersion, 1, 0), kServiceKinds,
         ReadError::kBadMagic},
        {"version", header(kFrameMagic, 3, 1, 0), kServiceKinds, ReadError::kBadVersion},
        {"kind", header(kFrameMagic, kProtocolVersion, 7, 0), kServiceKinds, ReadError::kBadKind},
        {"declared length over the limit",
         header(kFrameMagic, kProtocolVersion, 1, static_cast<uint32_t>(kMaxFramePayload + 1)),
         kServiceKinds, ReadError::kTooLong},
        {"a reply sent to a service", header(kFrameMagic, kProtocolVersion, 2, 1000), kServiceKinds,
         ReadError::kUnexpectedKind},
        {"a request sent to a client", header(kFrameMagic, kProtocolVersion, 1, 1000), kClientKinds,
         ReadError::kUnexpectedKind},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader(c.accepted);
        std::vector<Got> got;
        // The payload never comes: the error must not wait for it.
        EXPECT_EQ(feed(reader, c.bytes, {1}, &got), c.want);
        EXPECT_TRUE(got.empty());
        Frame frame;
        bool have = true;
        EXPECT_EQ(reader.next(&frame, &have), c.want) << "errors are final";
        EXPECT_FALSE(have);
    }
}

// A receive that brings exactly one whole frame of an accepted kind, with nothing held before
// it, is taken where it lies; anything else is left to the reader, which then finds in it
// what it always did (the frame, or the error).
TEST(FrameReaderTest, OnlyExactlyOneWholeFrameIsTakenWhereItLies) {
    auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Bytes one = frameBytes(FrameKind::kTransaction, "call");
    Bytes badMagic = one;
    badMagic[0] ^= 1;
    struct Case {
        const char* name;
        Bytes bytes;
        bool heldBefore;  // the header of a frame whose payload `bytes` are, already in
        bool taken;
        size_t frames;  // what the reader then gives
        ReadError error;
    };
    const Case cases[] = {
        {"one whole frame", one, false, true, 0, ReadError::kNone},
        {"one and a byte of the next", join(one, Bytes{'T'}), false, false, 1, ReadError::kNone},
        {"two frames", join(one, one), false, false, 2, ReadError::kNone},
        {"one short of a byte", Bytes(one.begin(), one.end() - 1), false, false, 0,
         ReadError::kNone},
        {"a header alone", Bytes(one.begin(), one.begin() + kFrameHeaderSize), false, false, 0,
         ReadError::kNone},
        {"bad magic", badMagic, false, false, 0, ReadError::kBadMagic},
        {"a kind the side does not take", frameBytes(FrameKind::kReply, "r"), false, false, 0,
         ReadError::kUnexpectedKind},
        {"the rest of a frame that looks whole", one, true, false, 1, ReadError::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader(kServiceKinds);
        Bytes scratch(64);
        size_t room = 0;
        if (c.heldBefore) {
            const Bytes outer =
                frameBytes(FrameKind::kTransaction, std::string(one.begin(), one.end()));
            uint8_t* into = reader.room(scratch.data(), scratch.size(), 32, &room);
            memcpy(into, outer.data(), kFrameHeaderSize);
            reader.commit(kFrameHeaderSize, Sender{1, 2});
            ASSERT_EQ(reader.endTurn(), ReadError::kNone);
        }
        uint8_t* into = reader.room(scratch.data(), scratch.size(), 32, &room);
        ASSERT_GE(room, c.bytes.size());
        memcpy(into, c.bytes.data(), c.bytes.size());
        Frame frame;
        ASSERT_EQ(reader.takeWhole(into, c.bytes.size(), Sender{1, 2}, &frame), c.taken);
        if (c.taken) {
            EXPECT_EQ(frame.kind, FrameKind::kTransaction);
            EXPECT_EQ(frame.payload, into + kFrameHeaderSize) << "not copied";
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload), frame.length),
                      "call");
            EXPECT_EQ(frame.sender, (Sender{1, 2}));
            EXPECT_EQ(reader.pending(), 0u);
            continue;
        }
        reader.commit(c.bytes.size(), Sender{1, 2});
        size_t frames = 0;
        ReadError error = ReadError::kNone;
        for (;;) {
            bool have = false;
            error = reader.next(&frame, &have);
            if (error != ReadError::kNone || !have) break;
            ++frames;
        }
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(error, c.error);
    }
}

TEST(FrameReaderTest, EachFrameHasOneSender) {
    const Bytes a = frameBytes(FrameKind::kTransaction, "parent");
    const Bytes b = frameBytes(FrameKind::kTransaction, "child");
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    const Sender parent{1000, 10};
    const Sender child{1000, 11};

    // Two whole frames from two senders, each piece one receive: each keeps its own.
    FrameReader reader(kServiceKinds);
    std::vector<Got> got;
    ASSERT_EQ(feed(reader, both, {a.size(), b.size()}, &got, {parent, child}), ReadError::kNone);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].sender, parent);
    EXPECT_EQ(got[1].sender, child);

    // A frame begun by one sender and finished by another is refused.
    FrameReader mixed(kServiceKinds);
    got.clear();
    EXPECT_EQ(feed(mixed, a, {5, 100}, &got, {parent, child}), ReadError::kMixedSenders);
    EXPECT_TRUE(got.empty());
}

TEST(FrameReaderTest, FramesLeftUnreadKeepTheirSendersHoweverManyPileUp) {
    // Frames read but not yet taken (replies waiting, say), each from another sender than
    // the one before: more runs of senders than the reader keeps inline.
    FrameReader reader(kServiceKinds);
    Bytes scratch(64);
    constexpr int kFrames = 11;
    for (int i = 0; i < kFrames; ++i) {
        const Bytes f = frameBytes(FrameKind::kTransaction, std::string(1 + i, 'a' + i));
        for (size_t at = 0; at < f.size();) {
            size_t room = 0;
            uint8_t* into = reader.room(scratch.data(), scratch.size(), 64, &room);
            ASSERT_GT(room, 0u);
            const size_t n = std::min(room, f.size() - at);
            memcpy(into, f.data() + at, n);
            reader.commit(n, Sender{1000, 100 + i % 3});
            at += n;
        }
    }
    for (int i = 0; i < kFrames; ++i) {
        Frame frame;
        bool have = false;
        ASSERT_EQ(reader.next(&frame, &have), ReadError::kNone);
        ASSERT_TRUE(have) << i;
        EXPECT_EQ(frame.length, static_cast<size_t>(1 + i));
        EXPECT_EQ(frame.sender, (Sender{1000, 100 + i % 3})) << i;
    }
    Frame frame;
    bool have = true;
    EXPECT_EQ(reader.next(&frame, &have), ReadError::kNone);
    EXPECT_FALSE(have);
}

// Takes the process's kept block, if any (see takeFrameBlock), so that a reader has none.
void dropKeptBlock() {
    size_t capacity = 0;
    free(binder_host::takeFrameBlock(0, &capacity));
}

// Feeds a frame with `payload` to `reader` in pieces of `piece` bytes until next() gives it.
// *largestHeld: the most storage the reader held; *heldAfterTurns: what it held at the end of
// each turn before the frame was whole.
void feedLarge(FrameReader& reader, const Bytes& payload, size_t piece, Frame* frame,
               size_t* largestHeld, std::vector<size_t>* heldAfterTurns = nullptr) {
    const Bytes stream =
        frameBytes(FrameKind::kTransaction, std::string(payload.begin(), payload.end()));
    Bytes scratch(64);
    size_t at = 0;
    bool have = false;
    *largestHeld = 0;
    while (!have) {
        size_t room = 0;
        uint8_t* into = reader.room(scratch.data(), scratch.size(), piece, &room);
        ASSERT_GT(room, 0u);
        const size_t n = std::min({room, piece, stream.size() - at});
        memcpy(into, stream.data() + at, n);
        reader.commit(n, Sender{});
        at += n;
        ASSERT_EQ(reader.next(frame, &have), ReadError::kNone);
        *largestHeld = std::max(*largestHeld, reader.held());
        if (!have) {
            ASSERT_EQ(reader.endTurn(), ReadError::kNone);
            if (heldAfterTurns != nullptr) heldAfterTurns->push_back(reader.held());
        }
    }
}

TEST(FrameReaderTest, MemoryFollowsWhatArrivedNotWhatIsDeclared) {
    dropKeptBlock();
    std::atomic<size_t> budget{0};
    FrameReader reader(kServiceKinds, &budget);
    Bytes head(kFrameHeaderSize);
    encodeHeader(head.data(), FrameKind::kTransaction, static_cast<uint32_t>(kMaxFramePayload));
    std::vector<Got> got;
    ASSERT_EQ(feed(reader, head, {head.size()}, &got, {Sender{}}, 64, 64 * 1024), ReadError::kNone);
    EXPECT_EQ(reader.held(), kFrameHeaderSize) << "a header declaring 1 MiB holds only itself";

    // Arriving in chunks, the frame's storage grows with it and is given back once it is
    // taken whole.
    Bytes body(kMaxFramePayload, 0x5a);
    size_t arrived = head.size();
    Bytes scratch(64);
    while (arrived < kFrameHeaderSize + body.size()) {
        size_t room = 0;
        uint8_t* into = reader.room(scratch.data(), scratch.size(), 64 * 1024, &room);
        ASSERT_GT(room, 0u);
        const size_t n = std::min(room, kFrameHeaderSize + body.size() - arrived);
        memcpy(into, body.data() + (arrived - kFrameHeaderSize), n);
        reader.commit(n, Sender{});
        arrived += n;
        Frame frame;
        bool have = false;
        ASSERT_EQ(reader.next(&frame, &have), ReadError::kNone);
        if (have) {
            EXPECT_EQ(frame.length, body.size());
            EXPECT_EQ(memcmp(frame.payload, body.data(), body.size()), 0);
        }
        ASSERT_EQ(reader.endTurn(), ReadError::kNone);
        EXPECT_LE(reader.held(), 2 * arrived + kFrameHeaderSize);
        EXPECT_EQ(budget.load(), reader.held());
    }
    EXPECT_EQ(reader.held(), 0u);
    EXPECT_EQ(budget.load(), 0u);
}

// A large frame alone in the reader's storage may become a parcel's storage instead of being
// copied; anything else about the storage (a scratch buffer, bytes of the next frame behind
// it) must keep it where it is, or bytes not yet served would go with it.
TEST(FrameReaderTest, OnlyAFrameAloneInItsStorageIsHandedOver) {
    struct Case {
        const char* what;
        size_t scratch;  // the scratch buffer's size: a frame that fits is read into it
        bool trailing;   // the next frame's first bytes arrive with this one's last
        bool handedOver;
    };
    const Case cases[] = {
        {"alone in the reader's storage", 64, false, true},
        {"read whole into the scratch buffer", 4096, false, false},
        {"followed by the next frame's bytes", 64, true, false},
    };
    const std::string payload(1000, 'p');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<size_t> budget{0};
        FrameReader reader(kServiceKinds, &budget);
        Bytes stream = frameBytes(FrameKind::kTransaction, payload);
        if (c.trailing) stream.push_back(kFrameMagic & 0xff);
        Bytes scratch(c.scratch);
        size_t at = 0;
        Frame frame;
        bool have = false;
        while (!have) {
            size_t room = 0;
            uint8_t* into = reader.room(scratch.data(), scratch.size(), 256, &room);
            ASSERT_GT(room, 0u);
            const size_t n = std::min(room, stream.size() - at);
            memcpy(into, stream.data() + at, n);
            reader.commit(n, Sender{1, 2});
            at += n;
            ASSERT_EQ(reader.next(&frame, &have), ReadError::kNone);
            if (!have) {
                ASSERT_EQ(reader.endTurn(), ReadError::kNone);
            }
        }
        ASSERT_EQ(at, stream.size());
        uint8_t* block = nullptr;
        size_t capacity = 0;
        ASSERT_EQ(reader.handOver(frame, &block, &capacity), c.handedOver);
        if (!c.handedOver) {
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload), frame.length),
                      payload);
            continue;
        }
        EXPECT_EQ(reader.held(), 0u);
        EXPECT_EQ(budget.load(), 0u) << "handed-over bytes leave the budget";
        ASSERT_EQ(frame.payload, block + kFrameHeaderSize);

        // The block as a parcel's storage: its bytes read back, and a write past its end moves
        // them to storage of the parcel's own, intact.
        AParcel* parcel = binder_host::parcelOver(block, capacity, kFrameHeaderSize, 8);
        ASSERT_NE(parcel, nullptr);
        int32_t first = 0;
        ASSERT_EQ(AParcel_readInt32(parcel, &first), STATUS_OK);
        EXPECT_EQ(first, 0x70707070);
        ASSERT_EQ(AParcel_setDataPosition(parcel, 8), STATUS_OK);
        const std::string more(2 * capacity, 'm');
        ASSERT_EQ(AParcel_writeString(parcel, more.data(), static_cast<int32_t>(more.size())),
                  STATUS_OK);
        ASSERT_EQ(AParcel_setDataPosition(parcel, 4), STATUS_OK);
        int32_t second = 0;
        ASSERT_EQ(AParcel_readInt32(parcel, &second), STATUS_OK);
        EXPECT_EQ(second, 0x70707070);
        AParcel_delete(parcel);

        // The reader goes on with storage of its own.
        std::vector<Got> got;
        ASSERT_EQ(feed(reader, frameBytes(FrameKind::kTransaction, "next"), {3}, &got),
                  ReadError::kNone);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].payload, "next");
    }
}

// The storage of a handed-over frame, once its parcel is deleted, is kept for the next large
// frame, which takes all of it at once instead of growing into fresh memory: that frame's
// bytes must come out intact, the budget must count the block, and a second large frame
// meanwhile grows as before.
TEST(FrameReaderTest, ALargeFrameTakesTheKeptBlockWhole) {
    dropKeptBlock();
    Bytes first(kKeptBlockFrameBytes * 2, 'a');
    std::atomic<size_t> budget{0};
    FrameReader reader(kServiceKinds, &budget);
    Frame frame;
    size_t largest = 0;
    ASSERT_NO_FATAL_FAILURE(feedLarge(reader, first, 32 * 1024, &frame, &largest));
    uint8_t* block = nullptr;
    size_t capacity = 0;
    ASSERT_TRUE(reader.handOver(frame, &block, &capacity));
    AParcel_delete(binder_host::parcelOver(block, capacity, kFrameHeaderSize, 8));
    size_t keptCapacity = 0;
    uint8_t* kept = binder_host::takeFrameBlock(0, &keptCapacity);
    if (kept == nullptr) GTEST_SKIP() << "this build keeps no blocks";
    ASSERT_EQ(kept, block);
    AParcel_delete(binder_host::parcelOver(kept, keptCapacity, kFrameHeaderSize, 8));

    Bytes second(first.size() - 1000);
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>('b' + i % 7);
    std::vector<size_t> turns;
    ASSERT_NO_FATAL_FAILURE(feedLarge(reader, second, 32 * 1024, &frame, &largest, &turns));
    EXPECT_EQ(frame.payload, block + kFrameHeaderSize) << "the frame lies in the kept block";
    EXPECT_EQ(largest, capacity);
    // From the turn that took it, the block stays whole between turns.
    auto taken = std::find(turns.begin(), turns.end(), capacity);
    ASSERT_NE(taken, turns.end());
    EXPECT_EQ(std::count(taken, turns.end(), capacity), turns.end() - taken);
    EXPECT_EQ(budget.load(), reader.held());
    ASSERT_EQ(frame.length, second.size());
    EXPECT_EQ(memcmp(frame.payload, second.data(), second.size()), 0);

    // The block is in use: another reader's large frame grows with what arrives.
    std::atomic<size_t> otherBudget{0};
    FrameReader other(kServiceKinds, &otherBudget);
    Frame otherFrame;
    ASSERT_NO_FATAL_FAILURE(feedLarge(other, first, 32 * 1024, &otherFrame, &largest));
    EXPECT_NE(otherFrame.payload, block + kFrameHeaderSize);
    EXPECT_EQ(memcmp(otherFrame.payload, first.data(), first.size()), 0);

    // Handed over again, the block leaves the budget as any storage does.
    ASSERT_TRUE(reader.handOver(frame, &block, &capacity));
    EXPECT_EQ(budget.load(), 0u);
    AParcel_delete(binder_host::parcelOver(block, capacity, kFrameHeaderSize, 8));
    dropKeptBlock();
}

}  // namespace
