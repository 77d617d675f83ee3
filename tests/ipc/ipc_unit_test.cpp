// The ipc layer's pieces on their own: frame codec, dump arguments, service call names, runtime
// directory rules, instance-name escaping and the credentials a receive reports.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "ipc/frame.h"
#include "ipc/limits.h"
#include "ipc/link.h"
#include "ipc/runtime_dir.h"
#include "ipc/socket_io.h"

using namespace binder_host::ipc;

namespace {

// Bytes 0 to 3 hold the magic, 4 and 5 the version, 6 and 7 the kind, and the length follows, low
// byte first. Each bad case starts from a valid header and changes one byte, so the error wanted
// can come only from that field.
TEST(FrameTest, HeaderRoundTripsAndRejectsEachBadField) {
    uint8_t h[kFrameHeaderSize];
    encodeHeader(h, FrameKind::kDump, 77);
    FrameHeader got{FrameKind::kReply, 0};
    ASSERT_EQ(decodeHeader(h, &got), HeaderError::kNone);
    EXPECT_EQ(got.kind, FrameKind::kDump);
    EXPECT_EQ(got.length, 77u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 4), "QBND");

    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
        HeaderError want;
    };
    // The length case turns 8 into 0x01000008, or 16777224, by setting the length's high byte,
    // which exceeds kMaxFramePayload. The high-byte cases catch a decoder that looks at only the
    // low byte of a two-byte field.
    const Case cases[] = {
        {"magic", 0, 'X', HeaderError::kBadMagic},
        {"version", 4, 3, HeaderError::kBadVersion},
        {"version high byte", 5, 1, HeaderError::kBadVersion},
        {"kind zero", 6, 0, HeaderError::kBadKind},
        {"kind five", 6, 5, HeaderError::kBadKind},
        {"kind high byte", 7, 1, HeaderError::kBadKind},
        {"length", 11, 1, HeaderError::kTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t bad[kFrameHeaderSize];
        encodeHeader(bad, FrameKind::kTransaction, 8);
        bad[c.at] = c.value;
        // The 5 is a marker: a refused header must leave the caller's FrameHeader as it was.
        FrameHeader untouched{FrameKind::kReply, 5};
        EXPECT_EQ(decodeHeader(bad, &untouched), c.want);
        EXPECT_EQ(untouched.length, 5u);
    }
    // The limit is inclusive: a payload of exactly kMaxFramePayload is accepted and one byte more
    // is refused.
    encodeHeader(h, FrameKind::kTransaction, static_cast<uint32_t>(kMaxFramePayload));
    EXPECT_EQ(decodeHeader(h, &got), HeaderError::kNone);
    encodeHeader(h, FrameKind::kTransaction, static_cast<uint32_t>(kMaxFramePayload + 1));
    EXPECT_EQ(decodeHeader(h, &got), HeaderError::kTooLong);
}

// The payload is a 32-bit count, then for each argument a 32-bit length and its bytes, low byte
// first. An empty argument is legal and must survive the round trip, so a length of zero is no
// error.
TEST(FrameTest, DumpArgumentsRoundTripAndMalformedListsFail) {
    const char* args[] = {"", "-a", "two words"};
    const std::vector<uint8_t> payload = encodeDumpArgs(args, 3);
    std::vector<std::string> got;
    ASSERT_TRUE(decodeDumpArgs(payload.data(), payload.size(), &got));
    EXPECT_EQ(got, (std::vector<std::string>{"", "-a", "two words"}));

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> tooMany(4);
    putU32(tooMany.data(), kMaxDumpArgs + 1);
    // The added zeros are kMaxDumpArgs + 1 lengths of zero, so the list is well formed apart from
    // its count. Only the limit on the count can refuse it.
    tooMany.resize(4 + 4 * (kMaxDumpArgs + 1));
    // The huge length guards against wrapping arithmetic: after 8 bytes of count and length, 8 +
    // 0xffffffff is 7 in 32 bits, which would seem to lie within the 9 bytes given. The
    // trailing-bytes case declares no arguments, so the 'x' is left over and the whole list is
    // refused.
    const Case cases[] = {
        {"empty", {}},
        {"short count", {1, 0}},
        {"missing argument", {1, 0, 0, 0}},
        {"length past the end", {1, 0, 0, 0, 5, 0, 0, 0, 'a'}},
        {"huge length", {1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 'a'}},
        {"trailing bytes", {0, 0, 0, 0, 'x'}},
        {"zero byte inside", {1, 0, 0, 0, 2, 0, 0, 0, 'a', 0}},
        {"too many", tooMany},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> untouched{"keep"};
        EXPECT_FALSE(decodeDumpArgs(c.bytes.data(), c.bytes.size(), &untouched));
        EXPECT_EQ(untouched, std::vector<std::string>{"keep"});
    }
}

// A service call's name: a socket file name, never a path; everything after it is the
// transaction's.
TEST(FrameTest, ServiceCallNamesOnlyASocketFileName) {
    // Builds a length, the name and `trailing` filler bytes that stand for the transaction. The
    // declared length is separate from the name's real size, so that a case can make the two
    // disagree.
    auto named = [](const std::string& name, uint32_t declared, size_t trailing) {
        std::vector<uint8_t> p(4 + name.size() + trailing, 0xab);
        putU32(p.data(), declared);
        std::copy(name.begin(), name.end(), p.begin() + 4);
        return p;
    };
    const std::string good = "quelt.test.IFaults%2Fdefault.sock";
    const std::vector<uint8_t> ok = named(good, static_cast<uint32_t>(good.size()), 16);
    size_t consumed = 0;
    std::string name;
    ASSERT_TRUE(decodeServiceName(ok.data(), ok.size(), &consumed, &name));
    EXPECT_EQ(name, good);
    // The consumed count tells the caller where the transaction starts: here 4 + 33 = 37 of the 53
    // bytes, leaving the 16 bytes of filler.
    EXPECT_EQ(consumed, 4 + good.size());

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const std::string longest(kMaxServiceName + 1, 'a');
    // Most cases carry 16 filler bytes, so that a declared length that matches its name lies
    // within the frame and the refusal must come from the name itself. "past the frame" has no
    // filler and declares 7 bytes for a name of 6. The zero-byte name is built with an explicit
    // length, as a plain literal would end at the zero.
    const Case cases[] = {
        {"no length", {1, 0}},
        {"empty name", named("", 0, 16)},
        {"past the frame", named("a.sock", 7, 0)},
        {"huge length", named("a.sock", 0xffffffffu, 16)},
        {"too long", named(longest, static_cast<uint32_t>(longest.size()), 16)},
        {"a path", named("../a.sock", 9, 16)},
        {"a slash", named("x/a.sock", 8, 16)},
        {"hidden", named(".a.sock", 7, 16)},
        {"zero byte", named(std::string("a\0b", 3), 3, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both outputs start with marker values, as a refusal must change neither the offset nor
        // the name.
        size_t untouchedSize = 99;
        std::string untouched = "keep";
        EXPECT_FALSE(decodeServiceName(c.bytes.data(), c.bytes.size(), &untouchedSize, &untouched));
        EXPECT_EQ(untouchedSize, 99u);
        EXPECT_EQ(untouched, "keep");
    }
}

TEST(FrameTest, ReleaseDatagramRoundTripsAndOthersAreRefused) {
    // Both halves of each u64 matter: a token is 64 random bits.
    const Release sent{0x0123456789abcdefu, 0xfedcba9876543210u};
    // The spare byte lets the "long" case below pass kReleaseSize + 1 without reading past the
    // array.
    uint8_t datagram[kReleaseSize + 1] = {};
    encodeRelease(datagram, sent);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(datagram), 4), "QREL");
    // Byte 4 is the first after the magic, and 0xef is the lowest byte of the token
    // 0x0123456789abcdef.
    EXPECT_EQ(datagram[4], 0xef);  // low half first, little-endian
    Release got{};
    ASSERT_TRUE(decodeRelease(datagram, kReleaseSize, &got));
    EXPECT_EQ(got.token, sent.token);
    EXPECT_EQ(got.count, sent.count);

    struct Case {
        const char* name;
        size_t length;
        size_t corruptAt;  // kReleaseSize: none
    };
    const Case cases[] = {
        {"short", kReleaseSize - 1, kReleaseSize},
        {"long", kReleaseSize + 1, kReleaseSize},
        {"magic", kReleaseSize, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t bad[kReleaseSize + 1] = {};
        encodeRelease(bad, sent);
        // Flipping a bit changes the byte whatever it held, so the magic is sure to be wrong. The
        // two length cases keep the datagram intact, which leaves the length as the only ground
        // for refusal.
        if (c.corruptAt < kReleaseSize) bad[c.corruptAt] ^= 1;
        Release untouched{7, 7};
        EXPECT_FALSE(decodeRelease(bad, c.length, &untouched));
        EXPECT_EQ(untouched.token, 7u);
    }
}

TEST(SocketIoTest, BytesSentBeforeCredentialsWereAskedForNameNoSender) {
    // A client may send before the service, having accepted it, has asked for credentials;
    // the kernel then reports pid 0 for those bytes, which must not pass for who sent them.
    char dir[] = "/tmp/quelt-creds-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/s";
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // std::string::copy adds no terminator. The address was zeroed and at most size - 1 bytes are
    // copied, so the last byte stays zero.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    UniqueFd client(connectUnix(path));
    ASSERT_TRUE(client.ok());
    UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.ok());
    // The order matters: "early" must be sent before SO_PASSCRED is set on the accepted socket and
    // "late" after it, or both would be received under the same conditions.
    ASSERT_EQ(send(client.get(), "early", 5, 0), 5);
    const int on = 1;
    ASSERT_EQ(setsockopt(accepted.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    ASSERT_EQ(send(client.get(), "late", 4, 0), 4);

    size_t total = 0;
    bool lastHadSender = false;
    // The 9 bytes are "early" and "late" together. A stream keeps no message borders, so the loop
    // accepts any split; the last read ends with bytes of "late" and must therefore have a sender.
    while (total < 9) {
        uint8_t buffer[16];
        size_t got = 0;
        // A made-up pid that must still be there when receiveSome reports no sender.
        ucred sender{4242, 0, 0};
        bool haveSender = false;
        bool truncated = false;
        std::vector<UniqueFd> fds;
        ASSERT_EQ(receiveSome(accepted.get(), buffer, sizeof buffer, &got, &sender, &haveSender,
                              &fds, &truncated, ReceiveMode::kBlocking),
                  IoResult::kDone);
        // Either the bytes name their sender, or the caller's own idea of it stays.
        EXPECT_EQ(sender.pid, haveSender ? getpid() : 4242);
        total += got;
        lastHadSender = haveSender;
    }
    EXPECT_EQ(total, 9u);
    EXPECT_TRUE(lastHadSender) << "bytes sent once credentials were asked for carry them";
    // The socket file outlives its descriptor and must go first, since rmdir removes only an empty
    // directory.
    unlink(path.c_str());
    rmdir(dir);
}

// A link that only receives.
class ReceivingLink final : public SocketLink {
  public:
    ReceivingLink(int fd, Sender fallback, uint8_t* scratch, size_t size)
        : SocketLink(fd, {kindBit(FrameKind::kReply), nullptr, fallback, 0, ReceiveMode::kBlocking,
                          scratch, size, size, kMaxFramePayload, nullptr, true}) {}
    pid_t counterpart() const override { return 0; }
    bool serveNested(const Frame&) override { return false; }

  private:
    bool halted() const override { return false; }
};

// A client's call connection asks for no credentials until this process can be called back,
// and from then on names each frame's real sender: here a child that shares the peer's end,
// which the connection's peer (the fallback) would misname.
TEST(SocketIoTest, ReplyConnectionNamesSendersOnceThisProcessCanBeCalledBack) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd mine(ends[0]);
    UniqueFd theirs(ends[1]);
    const int on = 1;
    // SO_PASSCRED is on for both rounds below, so the change in the reported sender comes from
    // noteCallableBack() and not from the socket's options.
    ASSERT_EQ(setsockopt(mine.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    const Sender fallback{getuid(), 4242};
    uint8_t scratch[64];
    ReceivingLink link(mine.get(), fallback, scratch, sizeof scratch);
    // Run alone (as ctest runs each test) the process has exported nothing: the first frame
    // is the fallback's. Run with other tests of this binary, it may have already.
    const bool fresh = !callableBack();
    // The false round has to come first, because nothing here takes noteCallableBack() back.
    for (const bool callable : {false, true}) {
        SCOPED_TRACE(callable);
        if (callable) noteCallableBack();
        // The child inherits `theirs` and sends through it, so the frame's real sender has a pid
        // other than that of the process that made the socket pair.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            uint8_t frame[kFrameHeaderSize + 4] = {};
            encodeHeader(frame, FrameKind::kReply, 4);
            // _exit skips the test framework's exit handlers and buffered output copied by fork.
            // MSG_NOSIGNAL makes a closed peer an error, reported through the exit code, instead
            // of a SIGPIPE.
            _exit(send(theirs.get(), frame, sizeof frame, MSG_NOSIGNAL) == sizeof frame ? 0 : 1);
        }
        int status = 0;
        // The child is reaped and its exit code checked before the receive. The frame waits in the
        // socket buffer meanwhile; had the send failed, a blocking receive would hang, since this
        // process keeps `theirs` open and no end of stream would come.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        Frame frame{};
        ASSERT_TRUE(link.receiveFrame(&frame));
        EXPECT_EQ(frame.kind, FrameKind::kReply);
        EXPECT_EQ(frame.length, 4u);
        if (callable) {
            EXPECT_EQ(frame.sender, (Sender{getuid(), child}));
        } else if (fresh) {
            EXPECT_EQ(frame.sender, fallback);
        }
    }
}

// A usable directory is a real directory, owned by the user and writable by nobody else. Others
// may read it (0755 passes), but write permission for the group is enough to refuse it, and the
// sticky bit does not make up for that. The stat records are filled in by hand, so neither the
// file system nor the user running the test affects the result.
TEST(RuntimeDirRulesTest, OnlyAPrivateDirectoryOfOurOwnIsUsable) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool usable;
    };
    const uid_t me = 1000;
    const Case cases[] = {
        {"0700 ours", S_IFDIR | 0700, me, true},
        {"0755 ours", S_IFDIR | 0755, me, true},
        {"0770 ours", S_IFDIR | 0770, me, false},
        {"0777 ours", S_IFDIR | 0777, me, false},
        {"sticky 1777 ours", S_IFDIR | 01777, me, false},
        {"0700 another user's", S_IFDIR | 0700, me + 1, false},
        {"0700 root's", S_IFDIR | 0700, 0, false},
        {"a file", S_IFREG | 0600, me, false},
        {"a symbolic link", S_IFLNK | 0777, me, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        st.st_mode = c.mode;
        st.st_uid = c.owner;
        // runtimeDirProblem returns null when it finds no problem.
        EXPECT_EQ(runtimeDirProblem(st, me) == nullptr, c.usable);
    }
}

// Puts one environment variable back at the end of the scope, including the state of being unset.
// It keeps the name's pointer, not a copy, so the name must outlive the guard; the string literals
// used here do.
class EnvGuard {
  public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = getenv(name)) saved_ = v, had_ = true;
    }
    ~EnvGuard() { had_ ? setenv(name_, saved_.c_str(), 1) : unsetenv(name_); }

  private:
    const char* name_;
    std::string saved_;
    bool had_ = false;
};

// The guards come before the first change, so that all four variables are restored however the
// test ends.
TEST(RuntimeDirRulesTest, DirectoryComesFromTheEnvironment) {
    EnvGuard chosen("QUELT_BINDER_DIR");
    EnvGuard xdg("XDG_RUNTIME_DIR");
    EnvGuard unit("RUNTIME_DIRECTORY");
    EnvGuard invocation("INVOCATION_ID");
    // systemd sets these two for its services, so they are cleared to give the same answers when
    // the test itself runs under a unit.
    unsetenv("RUNTIME_DIRECTORY");
    unsetenv("INVOCATION_ID");
    // Root has the system directory before XDG_RUNTIME_DIR (runtime_dir_test has its cases).
    const bool root = geteuid() == 0;
    const std::string fallback = "/tmp/quelt-binder-" + std::to_string(geteuid());
    struct Case {
        const char* chosen;
        const char* xdg;
        std::string want;
        RuntimeDirSource source;
    };
    constexpr RuntimeDirSource kVariable = RuntimeDirSource::kVariable;
    constexpr RuntimeDirSource kXdg = RuntimeDirSource::kXdgRuntimeDir;
    constexpr RuntimeDirSource kFallback = RuntimeDirSource::kFallback;
    // An empty QUELT_BINDER_DIR counts as unset, and trailing slashes are dropped. XDG_RUNTIME_DIR
    // gets a subdirectory added, while the chosen directory is used as it is. A relative or empty
    // XDG_RUNTIME_DIR is passed over in favour of the fallback under /tmp.
    const Case cases[] = {
        {"/srv/b", "/run/user/5", "/srv/b", kVariable},
        {"/srv/b//", nullptr, "/srv/b", kVariable},
        {"", "/run/user/5", "/run/user/5/quelt-binder", kXdg},
        {nullptr, "/run/user/5/", "/run/user/5/quelt-binder", kXdg},
        {nullptr, "relative", fallback, kFallback},
        {nullptr, "", fallback, kFallback},
        {nullptr, nullptr, fallback, kFallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // A null entry removes the variable, which keeps "unset" apart from the cases that set it
        // to an empty string.
        c.chosen ? setenv("QUELT_BINDER_DIR", c.chosen, 1) : unsetenv("QUELT_BINDER_DIR");
        c.xdg ? setenv("XDG_RUNTIME_DIR", c.xdg, 1) : unsetenv("XDG_RUNTIME_DIR");
        const RuntimeDir dir = resolveRuntimeDir();
        if (root && c.source != kVariable) {
            EXPECT_EQ(dir.path, "/run/quelt-binder");
            EXPECT_EQ(dir.source, RuntimeDirSource::kSystem);
            continue;
        }
        EXPECT_EQ(dir.path, c.want);
        EXPECT_EQ(dir.source, c.source);
        // Only a directory named by QUELT_BINDER_DIR may be reached through a symbolic link.
        EXPECT_EQ(dir.mayBeSymlink(), c.source == kVariable);
    }
}

// An escaped name must be a single path component that is not hidden, and no two names may share
// one. Only a leading dot is escaped, so ".." becomes "%2E.". The percent sign is escaped too:
// without that, "a%2Fb" and "a/b" would both give "a%2Fb". Bytes outside ASCII are escaped one by
// one, in upper-case hex.
TEST(InstanceNameTest, EscapingIsSafeAndDistinct) {
    struct Case {
        const char* name;
        const char* want;
    };
    const Case cases[] = {
        {"vendor.quelt.hardware.touch.IQueltTouch/default",
         "vendor.quelt.hardware.touch.IQueltTouch%2Fdefault"},
        {"../up", "%2E.%2Fup"},
        {".", "%2E"},
        {"..", "%2E."},
        {"a%2Fb", "a%252Fb"},
        {"a/b", "a%2Fb"},
        {"sp ace", "sp%20ace"},
        {"\xc3\xa9", "%C3%A9"},
        {"x.y-z_0", "x.y-z_0"},
    };
    std::set<std::string> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string escaped = escapeInstanceName(c.name);
        EXPECT_EQ(escaped, c.want);
        EXPECT_EQ(escaped.find('/'), std::string::npos);
        EXPECT_NE(escaped[0], '.');
        // insert reports false for a string already in the set, so two names that escape alike
        // fail here.
        EXPECT_TRUE(seen.insert(escaped).second);
    }
}

TEST(InstanceNameTest, PathsMustFitASocketAddress) {
    InstancePaths paths;
    ASSERT_EQ(instancePaths("/run/q", "a/b", &paths), PathResult::kOk);
    EXPECT_EQ(paths.socket, "/run/q/a%2Fb.sock");
    EXPECT_EQ(paths.lock, "/run/q/a%2Fb.lock");
    // Searching from position 0 makes this a test of the prefix. The leading dot keeps the
    // temporary socket apart from instance sockets, whose escaped names do not start with one.
    EXPECT_EQ(paths.tempSocket.rfind("/run/q/.", 0), 0u);

    EXPECT_EQ(instancePaths("/run/q", "", &paths), PathResult::kBadName);
    EXPECT_EQ(instancePaths("/run/q", nullptr, &paths), PathResult::kBadName);
    // 107 bytes of path fit a socket address; 108 do not.
    const std::string dir = "/d";
    // Takes off the directory, the slash and ".sock": 107 - 2 - 1 - 5 leaves 99 characters for the
    // name.
    const std::string fits(107 - dir.size() - 1 - 5, 'n');
    EXPECT_EQ(instancePaths(dir, fits.c_str(), &paths), PathResult::kOk);
    EXPECT_EQ(paths.socket.size(), 107u);
    EXPECT_EQ(instancePaths(dir, (fits + "n").c_str(), &paths), PathResult::kTooLong);
    // Escaping counts: a '/' takes three bytes.
    EXPECT_EQ(instancePaths(dir, (fits.substr(3) + "/").c_str(), &paths), PathResult::kOk);
    // Dropping two of the 99 characters leaves 97, and "%2F" brings the name to 100, one too many.
    // Dropping three, as above, gives 96 + 3 = 99, which just fits.
    EXPECT_EQ(instancePaths(dir, (fits.substr(2) + "/").c_str(), &paths), PathResult::kTooLong);
    // A directory too long for any socket refuses every name.
    EXPECT_EQ(instancePaths("/" + std::string(110, 'd'), "a", &paths), PathResult::kTooLong);
}

}  // namespace
