// The model of what the ipc layer makes of a byte stream, the local binders both ipc fuzz
// targets serve calls with, and the building of streams from fuzzer inputs.
#include "ipc_frames.h"

#include <errno.h>
#include <signal.h>

namespace quelt_fuzz::frames {

// Six streams for the ways a header can fail to open a frame. Each starts from a good empty
// transaction and spoils one thing, so a refusal can be put down to that field alone. The offsets
// are those header() reads: magic at 0, version at 4, kind at 6, length at 8.
std::vector<Bytes> brokenHeads() {
    std::vector<Bytes> out;
    for (int i = 0; i < 6; ++i) {
        Bytes h = frame(kTransaction, {});
        switch (i) {
            case 0:
                h[0] ^= 0xff;  // magic
                break;
            case 1:
                h[4] = 1;  // the version before objects
                break;
            case 2:
                h[6] = 9;  // kind
                break;
            case 3:
                // Cutting to 8 bytes drops the length word, and put32 then appends another in its
                // place. The header is whole again, with a length one over the limit.
                h.resize(8);
                put32(&h, static_cast<uint32_t>(ipc::kMaxFramePayload + 1));
                break;
            case 4:
                // Half a header: next() ends the stream on this before it reads a single field.
                h.resize(kHeaderSize / 2);
                break;
            default:
                h.resize(8);
                put32(&h, 64);  // declares more than follows
                break;
        }
        out.push_back(h);
    }
    return out;
}

// The exact frame expected when the local binder calls out. It is two-way (flags 0) and its data
// is the one word onTransact writes with AParcel_writeInt32. checkSent compares the whole frame
// with this, so the two must change together.
Bytes callOut(uint64_t target) {
    Bytes parcel;
    put32(&parcel, static_cast<uint32_t>(kCallOutValue));
    return transaction(FIRST_CALL_TRANSACTION, 0, parcel, target);
}

// The mark's eight bytes read as a number. A builder can put this value where a token goes, and
// putToken later finds the mark in the finished stream and swaps in the real token.
uint64_t tokenMark() {
    return get64(reinterpret_cast<const uint8_t*>(kTokenMark));
}

// Pads the pid with zeros so that the text has one fixed length: pid 1234 gives "@obj-0001234-",
// 13 characters. The fixed length lets putSelfPid overwrite the mark in place without moving any
// byte or spoiling any length field around it.
std::string selfPidText(int pid) {
    char text[32];
    std::snprintf(text, sizeof text, "@obj-%07d-", pid);
    FUZZ_CHECK(std::string(text).size() == kSelfPidMarkSize);  // pids have at most 7 digits
    return text;
}

// Overwrites marks in place, so the size of the stream and the offsets in it stay as they were.
// The mark has no length of its own: with.size() bytes of it are read, so both must be equally
// long, and `with` must not be empty because a match moves on by its size.
void replaceAll(Bytes* s, const char* mark, const Bytes& with) {
    const size_t n = with.size();
    // The size test comes first because s->size() - n would wrap for a stream shorter than the
    // mark.
    for (size_t at = 0; s->size() >= n && at <= s->size() - n;) {
        if (std::equal(mark, mark + n, s->begin() + static_cast<ptrdiff_t>(at))) {
            std::copy(with.begin(), with.end(), s->begin() + static_cast<ptrdiff_t>(at));
            // Steps past the bytes just written, so a replacement is not itself searched for the
            // mark.
            at += n;
        } else {
            ++at;
        }
    }
}

void putSelfPid(Bytes* s, int pid) {
    const std::string text = selfPidText(pid);
    replaceAll(s, kSelfPidMark, Bytes(text.begin(), text.end()));
}

void putToken(Bytes* s, uint64_t token) {
    // Token 0 stands for no exported object, so the marks are left in the stream as they are.
    if (token == 0) return;
    Bytes value;
    put64(&value, token);
    replaceAll(s, kTokenMark, value);
}

// Needs kHeaderSize readable bytes at p. `valid` speaks for the header's fields alone; whether the
// payload it declares has arrived is left to the caller. Kind and length are filled in even when
// the header is not valid.
Header header(const uint8_t* p) {
    Header h;
    h.kind = get16(p + 6);
    h.length = get32(p + 8);
    h.valid =
        get32(p) == ipc::kFrameMagic && get16(p + 4) == ipc::kProtocolVersion &&
        (h.kind == kTransaction || h.kind == kReply || h.kind == kDump || h.kind == kServiceCall) &&
        h.length <= ipc::kMaxFramePayload;
    return h;
}

// Walks a count followed by that many length-prefixed strings. No string may hold a zero byte, and
// the last must end exactly at n. With count 1, length 2 and "ab", n must be 10; an eleventh byte
// makes the list invalid.
bool dumpArgsValid(const uint8_t* p, size_t n) {
    if (n < 4) return false;
    const uint32_t count = get32(p);
    if (count > ipc::kMaxDumpArgs) return false;
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        // `at` does not pass n anywhere in the loop, so n - at cannot wrap. Comparing lengths with
        // what is left also avoids the overflow that at + len could have.
        if (n - at < 4) return false;
        const uint32_t len = get32(p + at);
        at += 4;
        if (len > n - at) return false;
        if (std::find(p + at, p + at + len, 0) != p + at + len) return false;
        at += len;
    }
    return at == n;
}

namespace {

// No dot is allowed here, unlike in service names, so endpointChoice's "@obj-x.sock" is refused as
// an endpoint by its characters.
bool endpointChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '@';
}

bool serviceChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '%';
}

// Whether a process `pid` exists (one this process may not signal does too).
bool processExists(int pid) {
    // Signal 0 delivers nothing and just runs the checks. Callers pass a positive pid, since kill
    // gives 0 and negative numbers the meaning of process groups.
    return kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

// Reads the object section in front of a parcel: a count, the entries, then the sender's endpoint,
// the published names and the third-process names, each of these three present just when some
// entry needs it. `list` must come in empty, as offsets are compared with its last element. On
// failure it may be partly filled; `consumed`, where the parcel starts, is set on success alone.
bool decodeSection(const uint8_t* p, size_t n, std::vector<Object>* list, std::string* endpoint,
                   size_t* consumed) {
    if (n < 4) return false;
    const uint32_t count = get32(p);
    if (count > ipc::kMaxObjectsPerParcel) return false;
    size_t at = 4;
    // Dividing the bytes left, rather than multiplying the count, rules out overflow and proves
    // that all the entries are there before the loop reads them.
    if ((n - at) / ipc::kObjectEntrySize < count) return false;
    bool senderOwned = false;
    size_t published = 0;
    for (uint32_t i = 0; i < count; ++i, at += ipc::kObjectEntrySize) {
        Object o{get32(p + at), get32(p + at + 4), get64(p + at + 8), {}};
        if (o.kind < kSenderOwned || o.kind > kThirdPublished) return false;
        // No object anywhere has token 0: an entry naming one names nothing.
        if (o.kind != kReceiverPublished && o.token == 0) return false;
        // A third process's service: its token is a pid.
        if (o.kind == kThirdPublished && o.token > 0x7fffffff) return false;
        if (o.offset % 4 != 0) return false;
        // An object takes 8 bytes, so offsets must rise by at least 8; this refuses duplicates,
        // overlaps and wrong order at once. The sum is made in 64 bits because an offset such as
        // 0xfffffffc plus 8 would wrap in 32.
        if (!list->empty() && uint64_t{o.offset} < uint64_t{list->back().offset} + 8) return false;
        if (o.kind == kReceiverPublished) {
            // For this kind the token is an index into the names that follow: the first such entry
            // must have 0, the next 1, and so on, whatever other kinds stand between them.
            if (o.token != published) return false;  // names are indexed in order, each once
            ++published;
        }
        senderOwned = senderOwned || o.kind == kSenderOwned;
        list->push_back(o);
    }
    // Reads one length-prefixed string at `at` and moves `at` past it, which is why the calls
    // below must run in the order of the wire. Empty strings are refused, so a caller may look at
    // s[0] after success.
    auto string = [&](size_t limit, bool (*fine)(char), std::string* s) {
        if (n - at < 4) return false;
        const uint32_t len = get32(p + at);
        at += 4;
        if (len == 0 || len > limit || len > n - at) return false;
        s->assign(reinterpret_cast<const char*>(p + at), len);
        at += len;
        return std::all_of(s->begin(), s->end(), fine);
    };
    // One endpoint serves all of the sender's own objects, however many there are.
    if (senderOwned && !string(ipc::kMaxEndpointName, endpointChar, endpoint)) return false;
    if (published > 0) {
        if (n - at < 4 || get32(p + at) != published) return false;
        at += 4;
        // Names are stored in entry order, so walking the list again gives each name to its
        // object.
        for (Object& o : *list) {
            if (o.kind != kReceiverPublished) continue;
            if (!string(ipc::kMaxServiceName, serviceChar, &o.name) || o.name[0] == '.') {
                return false;
            }
        }
    }
    // Both third-process kinds share one count and one run of names, in entry order. The kind
    // decides whether a name is held to the endpoint rules or the service rules.
    const size_t third =
        static_cast<size_t>(std::count_if(list->begin(), list->end(), [](const Object& o) {
            return o.kind == kThirdOwned || o.kind == kThirdPublished;
        }));
    if (third > 0) {
        if (n - at < 4 || get32(p + at) != third) return false;
        at += 4;
        for (Object& o : *list) {
            if (o.kind == kThirdOwned) {
                if (!string(ipc::kMaxEndpointName, endpointChar, &o.name)) return false;
            } else if (o.kind == kThirdPublished) {
                if (!string(ipc::kMaxServiceName, serviceChar, &o.name) || o.name[0] == '.') {
                    return false;
                }
            }
        }
    }
    const size_t parcel = n - at;
    // Offsets rise, so if the last object's 8 bytes fit in the parcel, the others do too. In a
    // 12-byte parcel an offset of 4 passes and 8 does not. The first comparison keeps the
    // subtraction from wrapping.
    if (!list->empty() && (list->back().offset > parcel || parcel - list->back().offset < 8))
        return false;
    *consumed = at;
    return true;
}

// Copies a parcel's data word by word through AParcel_readInt32, since AParcel_marshal refuses a
// parcel that holds binders. It moves the read position and leaves it at 0, so a caller that needs
// the position must take it first.
Bytes rawParcelBytes(const AParcel* parcel) {
    const int32_t size = AParcel_getDataSize(parcel);
    Bytes out(static_cast<size_t>(size));
    for (int32_t at = 0; at < size; at += 4) {
        // When the size is no multiple of 4, the last read is moved back to end at the last byte
        // and overlaps the one before. For 10 bytes the reads start at 0, 4 and 6.
        const int32_t from = at + 4 <= size ? at : size - 4;
        int32_t word = 0;
        if (from < 0) {
            // Under one word: too small for any binder, so the plain copy works.
            FUZZ_CHECK(AParcel_marshal(parcel, out.data(), 0, out.size()) == STATUS_OK);
            break;
        }
        FUZZ_CHECK(AParcel_setDataPosition(parcel, from) == STATUS_OK);
        FUZZ_CHECK(AParcel_readInt32(parcel, &word) == STATUS_OK);
        for (int32_t i = 0; i < 4; ++i) {
            // Lowest byte first, the order in which get32 results are compared elsewhere with
            // these bytes.
            out[static_cast<size_t>(from + i)] =
                static_cast<uint8_t>(static_cast<uint32_t>(word) >> (8 * i));
        }
    }
    AParcel_setDataPosition(parcel, 0);
    return out;
}

// Finds by trial the first word that a written binder leaves in a parcel. placed() puts this word
// where objects go, so that the model's bytes can equal those rawParcelBytes reads in the handler.
uint32_t binderMarker(AIBinder* binder) {
    AParcel* p = AParcel_create();
    FUZZ_CHECK(AParcel_writeStrongBinder(p, binder) == STATUS_OK);
    const Bytes bytes = rawParcelBytes(p);
    AParcel_delete(p);
    FUZZ_CHECK(bytes.size() == binder_host::kParcelBinderSize);
    return get32(bytes.data());
}

// Compares the request with an interface header made of a word, a string length, the string and
// its terminator. Padding after the terminator is not compared: a length of 5 means 8 + 5 + 1 = 14
// bytes, though the header itself may take 16. The header's length word must agree with its size.
// A header under 8 bytes matches nothing.
bool headerMatches(const Bytes& request, const Bytes& header) {
    if (header.size() < 8 || request.size() < header.size()) return false;
    const size_t checked = 8 + get32(header.data() + 4) + 1;
    return std::equal(header.begin(), header.begin() + static_cast<ptrdiff_t>(checked),
                      request.begin());
}

// Takes the pid out of "@obj-<pid>-..." and returns 0 when there is none. Leading zeros are fine,
// as selfPidText writes them: "@obj-0001234-" gives 1234. At least one digit and the dash after
// the digits are required.
int endpointPid(const std::string& name) {
    const std::string prefix = "@obj-";
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    uint64_t pid = 0;
    size_t at = prefix.size();
    const size_t digits = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') {
        pid = pid * 10 + static_cast<uint64_t>(name[at] - '0');
        // Checked after every digit, so the 64-bit sum cannot overflow however long the run of
        // digits, and the result fits an int.
        if (pid > 0x7fffffff) return 0;
        ++at;
    }
    if (at == digits || at == name.size() || name[at] != '-') return 0;
    return static_cast<int>(pid);
}

// Foretells what a receiver makes of a section and parcel. `objects` keeps its initial value if
// the section does not decode, becomes kForeign if it decodes but some object cannot be had, and
// kPlaced if all can. The list and bytes are filled for kPlaced alone; otherwise `refusal` is the
// status to answer with.
ParsedParcel parseParcel(const uint8_t* p, size_t n, const Receiver& self) {
    ParsedParcel out;
    std::vector<Object> list;
    std::string endpoint;
    size_t at = 0;
    if (!decodeSection(p, n, &list, &endpoint, &at)) return out;
    out.objects = Objects::kForeign;
    const bool senderOwned = std::any_of(list.begin(), list.end(),
                                         [](const Object& o) { return o.kind == kSenderOwned; });
    // The sender's own objects live at the sender's own endpoint, looked at before any object.
    if (senderOwned && endpointPid(endpoint) != self.pid) return out;
    // Objects are taken in list order and the first that fails decides the refusal, so reordering
    // these checks changes the predicted status.
    for (const Object& o : list) {
        // The token 0 test keeps a receiver with nothing exported from matching any entry.
        if (o.kind == kReceiverOwned && (self.token == 0 || o.token != self.token)) return out;
        if (o.kind == kReceiverPublished && (self.published.empty() || o.name != self.published))
            return out;
        // Sender's objects become remote binders.
        if (o.kind == kSenderOwned && !self.importsWork) return out;
        if (o.kind == kThirdOwned) {
            // Its owner is neither the sender nor the receiver (both are this process here),
            // and must be alive for a remote binder of it to be made.
            const int owner = endpointPid(o.name);
            // An owner of 0 means that the name holds no pid. The liveness test comes after this,
            // so a name without a pid gets the default refusal and not STATUS_DEAD_OBJECT.
            if (owner == 0 || owner == self.pid) return out;
            if (!processExists(owner)) {
                out.refusal = STATUS_DEAD_OBJECT;
                return out;
            }
            if (!self.importsWork) return out;
        }
        if (o.kind == kThirdPublished) {
            // This process's own service when it is its pid; another's is found only where
            // that very process listens, which none does here.
            const int owner = static_cast<int>(o.token);
            if (owner == self.pid && !self.published.empty() && o.name == self.published) {
                continue;
            }
            // A living process that is not listening keeps the default refusal; a pid with no
            // process behind it is reported as dead.
            if (owner != self.pid && !processExists(owner)) out.refusal = STATUS_DEAD_OBJECT;
            return out;
        }
    }
    out.objects = Objects::kPlaced;
    out.list = std::move(list);
    out.bytes.assign(p + at, p + n);
    return out;
}

// Gives the parcel as the handler will see it, each object's 8 bytes replaced by the marker and
// the object's index. A second object at offset 12 gets the marker in bytes 12 to 15 and 1 in
// bytes 16 to 19. The places fit because decodeSection checked the offsets against this same
// parcel.
Bytes placed(const ParsedParcel& parcel, uint32_t marker) {
    Bytes out = parcel.bytes;
    for (size_t i = 0; i < parcel.list.size(); ++i) {
        Bytes place;
        put32(&place, marker);
        put32(&place, static_cast<uint32_t>(i));
        std::copy(place.begin(), place.end(), out.begin() + parcel.list[i].offset);
    }
    return out;
}

Locals& locals() {
    static Locals* l = new Locals;  // binders serve calls until the process exits
    return *l;
}

// Used by the real handler and by the model alike, so the answer on the wire and the predicted one
// are built by the same rule: the code, then the request's data.
Bytes echoOf(uint32_t code, const Bytes& data) {
    Bytes out;
    put32(&out, code);
    append(&out, data);
    return out;
}

// The handler behind both local binders. It records what it was given in Locals::served, then
// answers with an echo, with the outcome of a call to the first binder, or with an echo followed
// by the exported binder. Model::handle foretells the same three answers, so a change here needs
// its match there.
binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                           AParcel* out) {
    Locals& l = locals();
    // Taken before rawParcelBytes, which resets the position. The data recorded starts here, past
    // what was already read; the model gets the same by cutting off the interface header.
    const int32_t at = AParcel_getDataPosition(in);
    const Bytes all = rawParcelBytes(in);
    FUZZ_CHECK(at >= 0 && static_cast<size_t>(at) <= all.size());
    Served served{binder == l.published ? Which::kPublished : Which::kExported,
                  code,
                  Bytes(all.begin() + at, all.end()),
                  {}};
    FUZZ_CHECK(binder == l.published || binder == l.exported);
    AIBinder* first = nullptr;
    forEachBinder(in, [&](uint32_t offset, AIBinder* b) {
        const Seen what = b == l.published       ? Seen::kPublished
                          : b == l.exported      ? Seen::kExported
                          : AIBinder_isRemote(b) ? Seen::kRemote
                                                 : Seen::kOther;
        served.binders.push_back({offset, what});
        if (first == nullptr) {
            first = b;
            // This extra reference keeps the binder usable for the call out after the walk is
            // over; the decStrong near the end gives it back.
            AIBinder_incStrong(first);
        }
    });
    // Built before `served` is moved from on the next lines.
    Bytes answer = echoOf(code, served.data);
    {
        // The lock covers the list alone and is let go before the call out below. That call can
        // bring nested calls back into this handler, which would otherwise block on the same
        // mutex.
        std::lock_guard<std::mutex> lock(l.mu);
        l.served.push_back(std::move(served));
    }
    if (code == kCallOutCode && first != nullptr && AIBinder_isRemote(first)) {
        AParcel* request = AParcel_create();
        FUZZ_CHECK(AParcel_writeInt32(request, kCallOutValue) == STATUS_OK);
        AParcel* back = nullptr;
        const binder_status_t status =
            AIBinder_transact(first, FIRST_CALL_TRANSACTION, &request, &back, 0);
        answer.clear();
        put32(&answer, static_cast<uint32_t>(status));
        put32(&answer, static_cast<uint32_t>(status == STATUS_OK ? AParcel_getDataSize(back) : 0));
        AParcel_delete(back);
    }
    AIBinder_decStrong(first);
    binder_status_t status = AParcel_unmarshal(out, answer.data(), answer.size());
    if (status == STATUS_OK && code == kHandOutCode) {
        // The binder goes after the echo, and checkSent expects its offset to equal the size of
        // the echo.
        status = AParcel_writeStrongBinder(out, l.exported);
    }
    return status;
}

// Serves the top level of the stream at depth 0 until it ends or breaks. What it leaves behind,
// `sent` and `served`, is the prediction to hold against the real run.
void Model::serveConnection() {
    Frame f;
    while (next(&f)) {
        // A reply comes only in answer to a call the service made; there is none.
        if (f.kind == kReply) return;
        // A service call comes only inside a call the service makes; there is none.
        if (f.kind == kServiceCall) return;
        if (!(f.kind == kTransaction ? serveTransaction(f, 0, false) : serveDump(f))) return;
    }
}

// Plays the wait for an answer to a call out. Frames before the reply are served as nested calls,
// and these may call out and wait in turn, so a reply goes to the innermost call still waiting.
// The first field of the Outcome says whether the connection broke.
Outcome Model::awaitReply(int depth) {
    for (;;) {
        Frame f;
        if (!next(&f)) return Outcome{true, STATUS_DEAD_OBJECT, {}, {}};
        if (f.kind != kReply) {
            const bool ok = f.kind == kTransaction   ? serveTransaction(f, depth, true)
                            : f.kind == kServiceCall ? serveServiceCall(f, depth)
                                                     : serveDump(f);
            if (!ok) return Outcome{true, STATUS_DEAD_OBJECT, {}, {}};
            continue;
        }
        if (f.n < ipc::kReplyPrefixSize) return Outcome{true, STATUS_FAILED_TRANSACTION, {}, {}};
        const auto status = static_cast<binder_status_t>(get32(f.p));
        if (status != STATUS_OK) {
            // A failed reply is its status and nothing more; further bytes mark the connection as
            // broken.
            return Outcome{f.n != ipc::kReplyPrefixSize, status, {}, {}};
        }
        const ParsedParcel parcel =
            parseParcel(f.p + ipc::kReplyPrefixSize, f.n - ipc::kReplyPrefixSize, c_.self);
        if (parcel.objects != Objects::kPlaced) {
            // The reply was framed correctly but its objects cannot be had: the call fails while
            // the connection remains good for more frames.
            return Outcome{false, parcel.refusal, {}, {}};
        }
        return Outcome{false, STATUS_OK, placed(parcel, c_.self.marker), parcel.list};
    }
}

// Takes the next whole frame off the stream; the frame points into s_ and copies nothing. A short
// header, a bad one or a cut payload sets ended_, which differs from failed_: send() still works
// after an end, so a call whose nested wait ran out of input still gets its reply.
bool Model::next(Frame* f) {
    if (failed_ || ended_) return false;
    const Header h = s_.size() - at_ >= kHeaderSize ? header(s_.data() + at_) : Header{};
    // A client's calls never get dumps: the kind alone breaks the stream.
    const bool accepted = h.valid && (c_.side == Side::kService || h.kind != kDump);
    // `accepted` is tested first, since it implies a full header and so keeps the subtraction from
    // wrapping.
    if (!accepted || s_.size() - at_ - kHeaderSize < h.length) {
        ended_ = true;
        return false;
    }
    *f = Frame{h.kind, s_.data() + at_ + kHeaderSize, h.length};
    at_ += kHeaderSize + h.length;
    return true;
}

// Marks the connection as broken for good, so that nothing more is read or sent. It returns false
// so that callers can end with `return fail()`.
bool Model::fail() {
    failed_ = true;
    return false;
}

bool Model::send(Expect e) {
    if (failed_) return false;
    sent.push_back(std::move(e));
    return true;
}

// The body is copied for STATUS_OK alone, because a failed reply carries just its status on the
// wire.
bool Model::sendReplyTo(const Result& r) {
    Expect e;
    e.status = r.status;
    if (r.status == STATUS_OK) {
        e.body = r.body;
        e.handsOut = r.handsOut;
    }
    return send(std::move(e)) || fail();
}

// The payload starts with the code at 0, the flags at 4 and the target at 8. The result says
// whether the connection goes on, not whether the call worked: a refused request is still answered
// and returns true.
bool Model::serveTransaction(const Frame& f, int depth, bool nested) {
    // Too short to say whether it wants a reply.
    if (f.n < ipc::kTransactionPrefixSize) return fail();
    const bool oneway = (get32(f.p + 4) & FLAG_ONEWAY) != 0;
    // A peer makes its one-way calls on connections of their own, never inside a call.
    if (nested && oneway) return fail();
    // Run for one-way calls as well, since the handler still serves them and they must show up in
    // `served`; their result is dropped.
    const Result r = serveRequest(f, depth);
    if (oneway) return true;
    return sendReplyTo(r);
}

// The payload is a name length, the name, and then an ordinary transaction. A malformed name
// breaks the connection, whereas a well-formed name that is not published here is answered with a
// status by serveRequest.
bool Model::serveServiceCall(const Frame& f, int depth) {
    if (f.n < 4) return fail();
    const uint32_t n = get32(f.p);
    if (n == 0 || n > ipc::kMaxServiceName || n > f.n - 4) return fail();
    const std::string name(reinterpret_cast<const char*>(f.p + 4), n);
    if (name[0] == '.') return fail();
    for (char c : name) {
        const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '%';
        if (!fine) return fail();
    }
    const Frame inner{kTransaction, f.p + 4 + n, f.n - 4 - n};
    if (inner.n < ipc::kTransactionPrefixSize) return fail();
    // Always two-way: a one-way one is as broken as a one-way call nested in a call.
    if ((get32(inner.p + 4) & FLAG_ONEWAY) != 0) return fail();
    const Result r = serveRequest(inner, depth, &name);
    return sendReplyTo(r);
}

// Each well-formed dump uses up one of the c_.fds descriptors, and a dump without one left breaks
// the connection. The count goes down before the target is looked at, so a dump aimed at a dead
// object costs one too.
bool Model::serveDump(const Frame& f) {
    if (c_.fds == 0 || f.n < ipc::kDumpPrefixSize ||
        !dumpArgsValid(f.p + ipc::kDumpPrefixSize, f.n - ipc::kDumpPrefixSize)) {
        return fail();
    }
    --c_.fds;
    const uint64_t target = get64(f.p);
    Expect e;
    e.status = target == 0 || (c_.self.token != 0 && target == c_.self.token) ? STATUS_OK
                                                                              : STATUS_DEAD_OBJECT;
    return send(std::move(e)) || fail();
}

// Works out the answer to one request. Each check has its own status and the first to fail wins,
// so their order is part of the prediction: a request with unknown flags for an unknown target
// gives STATUS_DEAD_OBJECT, not STATUS_BAD_VALUE.
Model::Result Model::serveRequest(const Frame& f, int depth, const std::string* service) {
    const uint32_t code = get32(f.p);
    const uint32_t flags = get32(f.p + 4);
    const uint64_t target = get64(f.p + 8);
    const ParsedParcel parcel =
        parseParcel(f.p + ipc::kTransactionPrefixSize, f.n - ipc::kTransactionPrefixSize, c_.self);
    if (parcel.objects != Objects::kPlaced) return {parcel.refusal, {}, false};
    // A service call names its binder by name alone.
    if (service != nullptr && target != 0) return {STATUS_BAD_VALUE, {}, false};
    Which which = Which::kPublished;
    if (service != nullptr) {
        // Only what this process publishes, whichever socket the connection was made to.
        if (c_.self.published.empty() || *service != c_.self.published) {
            return {STATUS_DEAD_OBJECT, {}, false};
        }
        which = Which::kPublished;
    } else if (target == 0 && c_.side == Side::kService) {
        which = Which::kPublished;
    } else if (target != 0 && target == c_.self.token) {
        which = Which::kExported;
    } else {
        return {STATUS_DEAD_OBJECT, {}, false};
    }
    // Top-level calls have depth 0 and handle() is given depth + 1, so depths 0 to kMaxNestedCalls
    // - 1 are served. This bounds the recursion through awaitReply.
    if (depth >= ipc::kMaxNestedCalls) return {STATUS_FAILED_TRANSACTION, {}, false};
    if ((flags & ~kKnownFlags) != 0) return {STATUS_BAD_VALUE, {}, false};
    const Bytes bytes = placed(parcel, c_.self.marker);
    if (code >= FIRST_CALL_TRANSACTION && code <= LAST_CALL_TRANSACTION) {
        // The comparison uses the placed bytes, because an object put over the header changes what
        // the reader finds there.
        if (!headerMatches(bytes, c_.header)) return {STATUS_BAD_TYPE, {}, false};
        return handle(which, code, parcel.list, bytes, depth + 1, (flags & FLAG_ONEWAY) != 0);
    }
    // These codes are answered without the handler, so they leave no entry in `served` and need no
    // interface header.
    switch (code) {
        case kDescriptorTransaction:
            return {STATUS_OK, c_.descriptorBody, false};
        case kPingTransaction:
            return {STATUS_OK, {}, false};
        case kDumpTransaction:
        case kShellCommandTransaction:
            return {STATUS_INVALID_OPERATION, {}, false};
        default:
            return {STATUS_UNKNOWN_TRANSACTION, {}, false};
    }
}

// The model's side of onTransact. headerMatches has already shown that the bytes are at least as
// long as the header, so the cut below stays in range.
Model::Result Model::handle(Which which, uint32_t code, const std::vector<Object>& objects,
                            const Bytes& bytes, int depth, bool oneway) {
    Served s{which,
             code,
             Bytes(bytes.begin() + static_cast<ptrdiff_t>(c_.header.size()), bytes.end()),
             {}};
    for (const Object& o : objects) {
        s.binders.push_back({o.offset, o.kind == kReceiverPublished || o.kind == kThirdPublished
                                           ? Seen::kPublished
                                       : o.kind == kReceiverOwned ? Seen::kExported
                                                                  : Seen::kRemote});
    }
    const Bytes echo = echoOf(code, s.data);
    // Recorded before any call out, as in the handler, so that a call served while waiting comes
    // after the one that waits.
    served.push_back(std::move(s));
    // A third process's object is called at its owner's endpoint, never on this stream; no
    // such endpoint listens here, and its owner lives: the call fails as undelivered.
    if (code == kCallOutCode && !objects.empty() && objects.front().kind == kThirdOwned) {
        Bytes failed;
        put32(&failed, static_cast<uint32_t>(STATUS_FAILED_TRANSACTION));
        put32(&failed, 0);
        return {STATUS_OK, failed, false};
    }
    // Inside a one-way call nobody waits on the connection: the call out goes the ordinary
    // way, never on this stream.
    if (code == kCallOutCode && !oneway && !objects.empty() &&
        objects.front().kind == kSenderOwned) {
        Expect request;
        request.callOut = true;
        request.target = objects.front().token;
        binder_status_t status = STATUS_FAILED_TRANSACTION;
        int32_t size = 0;
        // send() refuses once the connection has failed; the call out then keeps the status set
        // above.
        if (send(std::move(request))) {
            const Outcome o = awaitReply(depth);
            // A call out found its link broken: the peer lives (it is this very process),
            // so the call failed rather than its object died.
            status = o.broken ? STATUS_FAILED_TRANSACTION : o.status;
            if (status > 0) status = STATUS_UNKNOWN_ERROR;  // a peer's number is no status
            if (status == STATUS_OK) size = static_cast<int32_t>(o.body.size());
        }
        Bytes answer;
        put32(&answer, static_cast<uint32_t>(status));
        // The second word is the size of the reply's data, or 0 when the call out failed, as the
        // handler writes it.
        put32(&answer, static_cast<uint32_t>(size));
        return {STATUS_OK, answer, false};
    }
    if (code == kHandOutCode) {
        // A binder off a word boundary cannot cross: the reply turns into a failure.
        if (echo.size() % 4 != 0) return {STATUS_BAD_VALUE, {}, false};
        return {STATUS_OK, echo, true};
    }
    return {STATUS_OK, echo, false};
}

// Walks the real output and the predicted frames side by side. Order, count and content must all
// agree, and no byte may be left over at the end. Calls out are compared as whole frames, replies
// by status and then by body and objects.
void checkSent(const Bytes& wire, const std::vector<Expect>& expected, const Receiver& self,
               const std::string& endpoint) {
    size_t at = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const Expect& e = expected[i];
        FUZZ_CHECK_MSG(wire.size() - at >= kHeaderSize, "frame %zu of %zu is missing", i,
                       expected.size());
        const Header h = header(wire.data() + at);
        FUZZ_CHECK_MSG(h.valid && wire.size() - at - kHeaderSize >= h.length,
                       "frame %zu is not a whole frame", i);
        const uint8_t* p = wire.data() + at + kHeaderSize;
        const Bytes whole(wire.begin() + static_cast<ptrdiff_t>(at),
                          wire.begin() + static_cast<ptrdiff_t>(at + kHeaderSize + h.length));
        at += kHeaderSize + h.length;
        if (e.callOut) {
            FUZZ_CHECK_MSG(whole == callOut(e.target), "frame %zu is not the call out to %llx", i,
                           static_cast<unsigned long long>(e.target));
            continue;
        }
        FUZZ_CHECK_MSG(h.kind == kReply && h.length >= ipc::kReplyPrefixSize,
                       "frame %zu (kind %u) is no reply", i, h.kind);
        const auto status = static_cast<binder_status_t>(get32(p));
        FUZZ_CHECK_MSG(status == e.status, "reply %zu has status %d, the model gives %d", i, status,
                       e.status);
        if (status != STATUS_OK) {
            FUZZ_CHECK_MSG(h.length == ipc::kReplyPrefixSize, "a failed reply carries %u bytes",
                           h.length);
            continue;
        }
        std::vector<Object> list;
        std::string from;
        size_t consumed = 0;
        // The section is read with the same decoder as incoming ones, so a reply is also held to
        // the rules its receiver applies. It starts after the 4-byte status.
        FUZZ_CHECK_MSG(decodeSection(p + 4, h.length - 4, &list, &from, &consumed),
                       "reply %zu has a section its receiver refuses", i);
        const Bytes body(p + 4 + consumed, p + h.length);
        if (!e.handsOut) {
            FUZZ_CHECK_MSG(list.empty(), "reply %zu carries %zu objects", i, list.size());
            FUZZ_CHECK_MSG(body == e.body, "reply %zu: %zu bytes, not the %zu the model gives", i,
                           body.size(), e.body.size());
            continue;
        }
        // The body lengths differ by the binder's own bytes, so the object's offset is checked
        // against the predicted echo, which ends where the binder starts.
        FUZZ_CHECK_MSG(list.size() == 1 && list[0].kind == kSenderOwned &&
                           list[0].offset == e.body.size() && list[0].token == self.token,
                       "reply %zu does not hand out the exported binder", i);
        // An empty `endpoint` means that the caller knows no exact name; the pid in the name is
        // then the whole check.
        FUZZ_CHECK(endpointPid(from) == self.pid && (endpoint.empty() || from == endpoint));
        FUZZ_CHECK(body.size() == e.body.size() + binder_host::kParcelBinderSize &&
                   std::equal(e.body.begin(), e.body.end(), body.begin()));
    }
    FUZZ_CHECK_MSG(at == wire.size(), "%zu bytes sent beyond the %zu frames the model gives",
                   wire.size() - at, expected.size());
}

// Picks one of four endpoints: this process's own, that of another pid, one with a forbidden dot,
// and an empty one. The last two do not decode at all, while the second decodes and is refused for
// its pid.
std::string endpointChoice(uint8_t choice, int pid) {
    switch (choice & 3) {
        case 0:
            return selfPidText(pid) + "0123456789abcdef";
        case 1:
            return "@obj-1-0123456789abcdef";  // pid 1 never talks to the fuzzer
        case 2:
            return "@obj-x.sock";
        default:
            return "";
    }
}

// Spoils a well-formed parcel in one chosen way, by the low three bits of `how`; 0, 1 and 2 leave
// it whole so that good parcels stay common. The higher bits vary cases 5 and 7.
void bend(uint8_t how, Built* b, bool* filled) {
    std::vector<Object>& objects = b->objects;
    switch (how & 7) {
        case 3:
            if (objects.size() >= 2) {
                // Two objects 4 bytes apart overlap, as each takes 8. A lone object is moved off
                // the word boundary instead.
                objects.back().offset = objects[objects.size() - 2].offset + 4;
            } else if (!objects.empty()) {
                objects.back().offset += 2;
            }
            break;
        case 4:
            // Leaves 4 of the last object's 8 bytes.
            if (!objects.empty()) b->parcel.resize(objects.back().offset + 4);
            break;
        case 5:
            // Added to the real number of objects, this comes to one over the limit plus how >> 3.
            // With 3 objects it is the limit minus 2, plus that extra.
            b->tweak.entries = static_cast<int64_t>(ipc::kMaxObjectsPerParcel) + 1 -
                               static_cast<int64_t>(objects.size()) + (how >> 3);
            break;
        case 6:
            // Fills the section up to its limit with copies of the first object, packed 8 bytes
            // apart. `filled` is shared by all frames of a stream, so this costly case happens at
            // most once in each.
            if (!objects.empty() && !*filled) {
                *filled = true;
                const Object first = objects.front();
                objects.clear();
                for (size_t i = 0; i < ipc::kMaxObjectsPerParcel; ++i) {
                    Object o = first;
                    o.offset = first.offset + static_cast<uint32_t>(8 * i);
                    objects.push_back(o);
                }
                // Grows the parcel when needed so that the last copy still fits; it does not
                // shrink one that is already longer.
                b->parcel.resize(std::max<size_t>(b->parcel.size(), objects.back().offset + 8));
            }
            break;
        case 7: {
            const bool senderOwned =
                std::any_of(objects.begin(), objects.end(),
                            [](const Object& o) { return o.kind == kSenderOwned; });
            // With an endpoint present, the damage is an empty name or one a character over the
            // limit; without one, the count of names is tweaked by one either way.
            if (senderOwned) {
                b->endpoint =
                    (how & 8) != 0 ? std::string() : std::string(ipc::kMaxEndpointName + 1, 'a');
            } else {
                b->tweak.names = (how & 8) != 0 ? -1 : 1;
            }
            break;
        }
        default:
            break;
    }
}

// Turns fuzzer input into a parcel with up to 7 objects. Offsets come out aligned, rising and
// inside the parcel, so the layout is sound until bend() spoils it; names and tokens are picked to
// reach both the accepted and the refused paths of parseParcel.
Built buildParcelWithObjects(Input& in, const BuildContext& ctx, bool* filled) {
    Built b;
    const uint8_t count = in.u8() & 7;
    bool senderOwned = false;
    uint32_t offset = 0;
    for (uint8_t i = 0; i < count; ++i) {
        uint32_t kind = in.u8() & 7;
        if (kind > kThirdPublished) kind = 0;
        // The gap is a multiple of 4, and 8 is added after each object, so a gap of 0 puts the
        // next object right behind this one.
        offset += 4u * in.u8();
        const uint8_t choice = in.u8();
        Object o{offset, kind, choice, {}};
        if (kind == kReceiverPublished) {
            o.name = choice % 3 == 0 ? ctx.published : choice % 3 == 1 ? "other.sock" : ".hidden";
        } else if (kind == kReceiverOwned) {
            o.token = (choice & 1) != 0 ? tokenMark() : 0x5eed000000000000ULL | choice;
        } else if (kind == kThirdOwned) {
            // A pid over any pid_max names no process.
            o.name = (choice & 3) == 3 ? "@obj-999999999-00" : endpointChoice(choice & 3, ctx.pid);
        } else if (kind == kThirdPublished) {
            o.name = (choice & 4) != 0 ? ctx.published : "other.sock";
            // Own pid, pid 1, or a pid with no process. Choice 4 pairs the own pid with the
            // published name, which parseParcel accepts if that name is the receiver's; choice 2
            // leads to STATUS_DEAD_OBJECT.
            o.token = (choice & 3) == 0   ? static_cast<uint64_t>(ctx.pid)
                      : (choice & 3) == 1 ? 1
                                          : 999999999;
        }
        senderOwned = senderOwned || kind == kSenderOwned;
        b.objects.push_back(o);
        offset += 8;
    }
    if (senderOwned) b.endpoint = endpointChoice(in.u8(), ctx.pid);
    const uint8_t how = in.u8();
    const uint8_t flags = in.u8();
    if ((flags & 1) != 0) b.parcel = ctx.interfaceHeader;
    // Objects go after the header, where a request's arguments are.
    const auto base = static_cast<uint32_t>((b.parcel.size() + 3) & ~size_t{3});
    for (Object& o : b.objects) o.offset += base;
    append(&b.parcel, in.bytes(in.u8()));
    const size_t needed = b.objects.empty() ? 0 : b.objects.back().offset + 8;
    // Zeros fill up whatever the input did not supply, so the last object's 8 bytes exist.
    if (b.parcel.size() < needed) b.parcel.resize(needed, 0);
    // Last on purpose: the resize above would otherwise undo a parcel that bend() cut short.
    bend(how, &b, filled);
    return b;
}

// Uses one input byte for the two common targets, no token and the token mark, and nine for an
// arbitrary 64-bit one.
uint64_t buildTarget(Input& in) {
    const uint8_t t = in.u8();
    if (t == 0) return 0;
    if (t == 1) return tokenMark();
    uint64_t target = 0;
    for (int i = 0; i < 8; ++i) target |= uint64_t{in.u8()} << (8 * i);
    return target;
}

// Builds frames until the input runs out. The low two bits of `op` choose a transaction, a reply,
// a dump or raw bytes, and the next bit asks for one damaged byte. Each turn reads at least `op`,
// so the loop ends.
Bytes buildStream(Input& in, const BuildContext& ctx) {
    Bytes out;
    bool filled = false;
    while (in.remaining() > 0) {
        const uint8_t op = in.u8();
        Bytes f;
        switch (op & 3) {
            case 0: {
                const uint32_t code = in.u32();
                const uint32_t flags = in.u32();
                const uint64_t target = buildTarget(in);
                const Built b = buildParcelWithObjects(in, ctx, &filled);
                f = transaction(code, flags, b.parcel, target, b.objects, b.endpoint, b.tweak);
                break;
            }
            case 1: {
                const auto status = static_cast<binder_status_t>(in.i32());
                Built b;
                // A failed reply has no parcel, so no input is spent on one and `b` stays empty.
                if (status == STATUS_OK) b = buildParcelWithObjects(in, ctx, &filled);
                f = reply(status, b.parcel, b.objects, b.endpoint, b.tweak);
                break;
            }
            case 2: {
                const uint64_t target = buildTarget(in);
                std::vector<std::string> args(in.u8() & 3);
                for (std::string& a : args) {
                    const Bytes bytes = in.bytes(in.u8());
                    a.assign(bytes.begin(), bytes.end());
                }
                f = dump(target, args);
                break;
            }
            default:
                f = in.bytes(in.u8());
                break;
        }
        if ((op & 4) != 0 && !f.empty()) {
            // Two bytes make the position because a frame can be longer than 255 bytes; the
            // remainder keeps it inside the frame, which is why an empty one is skipped.
            const size_t at = (uint32_t{in.u8()} | uint32_t{in.u8()} << 8) % f.size();
            // Setting the lowest bit makes the mask nonzero, so the byte is sure to change.
            f[at] ^= in.u8() | 1;
        }
        append(&out, f);
    }
    return out;
}

// Bit 1 of `mode` chooses between built frames and the raw input. The pid is put in either way, so
// a stored input names the running process whatever its pid is. Token marks are still in the
// result, for putToken to replace.
Bytes streamOf(uint8_t mode, Input& in, const BuildContext& ctx) {
    Bytes s = (mode & 2) != 0 ? buildStream(in, ctx) : in.rest();
    putSelfPid(&s, ctx.pid);
    return s;
}

}  // namespace quelt_fuzz::frames
