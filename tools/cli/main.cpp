// quelt-touch: calls one operation of a touch service and prints its result, or lists the
// instances published where it looks.
//
// Exit codes: 0 the call succeeded, 1 the call failed, the service is not there or not
// answering, or the result could not be written (one line on stderr says which), 2 the
// command line is wrong (nothing was called).

#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <aidl/vendor/quelt/hardware/touch/QueltTouchInfo.h>
#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tool_support.h"

namespace {

using quelt::tools::serviceName;

using aidl::vendor::quelt::hardware::touch::IQueltTouch;
using aidl::vendor::quelt::hardware::touch::QueltTouchInfo;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// How often `wait --timeout` looks for the service.
constexpr std::chrono::milliseconds kWaitPollInterval(20);

// How long a call may take, lookup included, unless --timeout says otherwise: far more than
// any answer of a working service takes, so that only a stopped or stuck one reaches it.
constexpr long kDefaultCallTimeoutSeconds = 30;
// The longest --timeout: a day.
constexpr long kMaxTimeoutSeconds = 24L * 3600;

// The most DATA read from stdin or a file: no call carries a larger parcel.
constexpr size_t kMaxDataBytes = size_t{1} << 20;

struct Invocation {
    std::string instance = "default";
    std::vector<std::string> args;  // the command's positional arguments, DATA read in
    long timeoutSeconds = -1;       // -1: not given
};

// A call's result, to be printed once the call is over.
struct Result {
    ndk::ScopedAStatus status;
    std::string text;  // what goes to stdout on success
};

using Handler = Result (*)(const std::shared_ptr<IQueltTouch>&, const Invocation&);

enum class Kind {
    kCall,  // calls the service
    kWait,  // waits for it to be published
    kList,  // lists what is published
};

struct Command {
    const char* name;
    const char* operands;
    const char* summary;
    const char* details;
    int minArgs, maxArgs;  // maxArgs -1: any number
    int int32Operands;     // how many leading operands are ARG1, ARG2
    int dataOperand;       // the index of DATA, which may be '-' or '@FILE'; -1: none
    Kind kind;
    Handler run;     // for kCall
    const char* op;  // the operation's name in messages
};

// A usage error found while turning the arguments into values.
struct UsageError {
    std::string message;
};

// The two failures are kept apart so that number can name the permitted range for a value that is
// numeric but too large or too small.
enum class Parse { kOk, kNotNumber, kOutOfRange };

// Strict decimal: an optional sign and digits, nothing else.
Parse parseInteger(const std::string& text, long long min, long long max, long long* out) {
    // Index of the first digit. An empty text and a lone sign both leave i at the end of the
    // string, so both are refused on the next line.
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (i == text.size()) return Parse::kNotNumber;
    for (size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') return Parse::kNotNumber;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise spoil a good value.
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    // The errno test matters when the limits are those of long long itself: 9223372036854775808 is
    // clamped to 9223372036854775807, which would pass the comparison with max.
    if (errno == ERANGE || v < min || v > max) return Parse::kOutOfRange;
    *out = v;
    return Parse::kOk;
}

// Parses operand `what` into *out; on failure fills *error instead and leaves *out alone.
template <typename T>
bool number(const std::string& text, const char* what, long long min, long long max, T* out,
            UsageError* error) {
    // Parsed into a wide local first, so the narrowing cast happens only after the range check.
    // The caller must pass limits that fit T.
    long long v = 0;
    switch (parseInteger(text, min, max, &v)) {
        case Parse::kOk:
            *out = static_cast<T>(v);
            return true;
        case Parse::kOutOfRange:
            error->message = std::string(what) + ": '" + text + "' is out of range (" +
                             std::to_string(min) + " to " + std::to_string(max) + ")";
            return false;
        case Parse::kNotNumber:
            break;
    }
    error->message = std::string(what) + ": '" + text + "' is not a decimal number";
    return false;
}

bool int32Arg(const std::string& text, const char* what, int32_t* out, UsageError* error) {
    return number(text, what, INT32_MIN, INT32_MAX, out, error);
}

// One line naming why a call failed; the status's own description when it says more than
// a plain cause would.
std::string describeFailure(const ndk::ScopedAStatus& status) {
    if (status.getExceptionCode() == EX_TRANSACTION_FAILED &&
        status.getStatus() == STATUS_DEAD_OBJECT) {
        return "the service died during the call";
    }
    return status.getDescription();
}

std::string intText(int32_t value) {
    return std::to_string(value) + "\n";
}

std::string lineText(const std::string& text) {
    return text.empty() || text.back() != '\n' ? text + "\n" : text;
}

// The handlers below run after the arguments were checked (checkArgs), so they parse again
// without failing.
int32_t argAt(const Invocation& inv, size_t i) {
    // number leaves v alone on failure, so an operand that was not checked beforehand would
    // silently become 0. Use this only for indexes that checkArgs covers through int32Operands.
    int32_t v = 0;
    UsageError ignored;
    int32Arg(inv.args[i], "", &v, &ignored);
    return v;
}

Result runInitialize(const std::shared_ptr<IQueltTouch>& s, const Invocation&) {
    int32_t r = 0;
    ndk::ScopedAStatus st = s->initialize(&r);
    return {std::move(st), intText(r)};
}

Result runSupported(const std::shared_ptr<IQueltTouch>& s, const Invocation& inv) {
    int32_t r = 0;
    ndk::ScopedAStatus st = s->isTouchNodeSupport(argAt(inv, 0), argAt(inv, 1), &r);
    return {std::move(st), intText(r)};
}

Result runRead(const std::shared_ptr<IQueltTouch>& s, const Invocation& inv) {
    std::string r;
    ndk::ScopedAStatus st = s->touchReadNodeFile(argAt(inv, 0), argAt(inv, 1), &r);
    return {std::move(st), lineText(r)};
}

Result runWrite(const std::shared_ptr<IQueltTouch>& s, const Invocation& inv) {
    int32_t r = 0;
    ndk::ScopedAStatus st = s->touchWriteNodeFile(argAt(inv, 0), argAt(inv, 1), inv.args[2], &r);
    return {std::move(st), intText(r)};
}

Result runWriteBt(const std::shared_ptr<IQueltTouch>& s, const Invocation& inv) {
    int32_t r = 0;
    ndk::ScopedAStatus st = s->touchWriteBtInfo(argAt(inv, 0), argAt(inv, 1), inv.args[2], &r);
    return {std::move(st), intText(r)};
}

Result runWriteOneWay(const std::shared_ptr<IQueltTouch>& s, const Invocation& inv) {
    return {s->touchWriteNodeFileOneWay(argAt(inv, 0), argAt(inv, 1), inv.args[2]), ""};
}

// Used twice: checkArgs calls it to find errors before the service is contacted, and runNotify
// calls it again to build the record that is sent. It reads operands 1 to 5, since operand 0 is
// ARG1, and so relies on the count of six having been checked.
bool notifyInfo(const Invocation& inv, QueltTouchInfo* info, UsageError* error) {
    info->strValue = inv.args[1];
    // The && chain stops at the first bad operand, so the error describes the leftmost one that is
    // wrong.
    return number(inv.args[2], "LONG", INT64_MIN, INT64_MAX, &info->longValue, error) &&
           int32Arg(inv.args[3], "INT1", &info->intValue1, error) &&
           int32Arg(inv.args[4], "INT2", &info->intValue2, error) &&
           int32Arg(inv.args[5], "INT3", &info->intValue3, error);
}

Result runNotify(const std::shared_ptr<IQueltTouch>& s, const Invocation& inv) {
    QueltTouchInfo info;
    UsageError ignored;
    notifyInfo(inv, &info, &ignored);
    int32_t r = 0;
    ndk::ScopedAStatus st = s->touchNotifyClient(argAt(inv, 0), info, &r);
    return {std::move(st), intText(r)};
}

Result runVersion(const std::shared_ptr<IQueltTouch>& s, const Invocation&) {
    int32_t r = 0;
    ndk::ScopedAStatus st = s->getInterfaceVersion(&r);
    return {std::move(st), intText(r)};
}

Result runHash(const std::shared_ptr<IQueltTouch>& s, const Invocation&) {
    std::string r;
    ndk::ScopedAStatus st = s->getInterfaceHash(&r);
    return {std::move(st), lineText(r)};
}

// Where a failed write to stdout is remembered, for output that is not printed by
// finishOutput (a dump).
int stdoutError = 0;

// The service writes the dump into a pipe of this process's, which a thread copies to stdout:
// a failed write is then seen here, and the service is never left writing to a full disk.
Result runDump(const std::shared_ptr<IQueltTouch>& s, const Invocation& inv) {
    std::vector<const char*> args;
    for (const std::string& a : inv.args) args.push_back(a.c_str());
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return {ndk::ScopedAStatus::fromStatus(STATUS_NO_MEMORY), ""};
    }
    std::thread copier([reader = ends[0]] {
        char chunk[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(reader, chunk, sizeof chunk);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // After a failed write the rest is read and dropped, so that the service finishes.
            for (ssize_t done = 0; stdoutError == 0 && done < n;) {
                const ssize_t w =
                    ::write(STDOUT_FILENO, chunk + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    stdoutError = w < 0 ? errno : EIO;
                    break;
                }
                done += w;
            }
        }
        ::close(reader);
    });
    binder_status_t st = s->dump(ends[1], args.data(), static_cast<uint32_t>(args.size()));
    // The service closed its copy when the dump returned; this one ends the copier's read.
    ::close(ends[1]);
    copier.join();
    return {ndk::ScopedAStatus::fromStatus(st), ""};
}

const char* const kDataDetails =
    "DATA '-' is read from stdin, '@FILE' from FILE, to the end and byte for byte\n"
    "(NUL bytes included); anything else is the text itself. DATA must be UTF-8, as\n"
    "the interface's strings are.\n";

const Command kCommands[] = {
    {"initialize", "", "calls initialize; prints its result", "", 0, 0, 0, -1, Kind::kCall,
     runInitialize, "initialize"},
    {"supported", "ARG1 ARG2", "calls isTouchNodeSupport; prints its result (1: node exists)", "",
     2, 2, 2, -1, Kind::kCall, runSupported, "isTouchNodeSupport"},
    {"read", "ARG1 ARG2", "calls touchReadNodeFile; prints the node's content",
     "A newline is added unless the content ends with one.\n", 2, 2, 2, -1, Kind::kCall, runRead,
     "touchReadNodeFile"},
    {"write", "ARG1 ARG2 DATA", "calls touchWriteNodeFile; prints its result", kDataDetails, 3, 3,
     2, 2, Kind::kCall, runWrite, "touchWriteNodeFile"},
    {"write-bt", "ARG1 ARG2 DATA", "calls touchWriteBtInfo; prints its result", kDataDetails, 3, 3,
     2, 2, Kind::kCall, runWriteBt, "touchWriteBtInfo"},
    {"write-oneway", "ARG1 ARG2 DATA", "calls touchWriteNodeFileOneWay; prints nothing",
     kDataDetails, 3, 3, 2, 2, Kind::kCall, runWriteOneWay, "touchWriteNodeFileOneWay"},
    {"notify", "ARG1 STR LONG INT1 INT2 INT3", "calls touchNotifyClient; prints its result",
     "The record's fields: strValue STR, longValue LONG (int64), intValue1 INT1,\n"
     "intValue2 INT2, intValue3 INT3.\n",
     6, 6, 1, -1, Kind::kCall, runNotify, "touchNotifyClient"},
    {"version", "", "calls getInterfaceVersion; prints the version", "", 0, 0, 0, -1, Kind::kCall,
     runVersion, "getInterfaceVersion"},
    {"hash", "", "calls getInterfaceHash; prints the hash", "", 0, 0, 0, -1, Kind::kCall, runHash,
     "getInterfaceHash"},
    {"dump", "[ARGS...]", "prints the service's dump", "ARGS are handed to the service's dump.\n",
     0, -1, 0, -1, Kind::kCall, runDump, "dump"},
    {"wait", "", "blocks until the service is published",
     "Without --timeout it waits for as long as it takes; with --timeout SECONDS it\n"
     "gives up after SECONDS (0: looks once) and exits 1.\n",
     0, 0, 0, -1, Kind::kWait, nullptr, "wait"},
    {"list", "", "lists the instances published where clients look",
     "One line per instance: NAME, PID (- when not alive), alive, stale (its process\n"
     "is gone) or unreachable (this account may not connect), and the directory,\n"
     "separated by tabs. Control characters in NAME are shown as %XX. --instance\n"
     "does not apply.\n",
     0, 0, 0, -1, Kind::kList, nullptr, "list"},
};

// The match is exact, without abbreviations. The pointer refers to the static table, so it stays
// valid for the whole run; null means no such command.
const Command* findCommand(const std::string& name) {
    for (const Command& c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

const char* const kUsageHead = "usage: quelt-touch [--instance NAME] [--timeout SECONDS] ";

// A command with its operands, as usage lines and the command list show it.
std::string commandLine(const Command& c) {
    return std::string(c.name) + (c.operands[0] ? " " : "") + c.operands;
}

void printUsage(FILE* out) {
    std::fprintf(out,
                 "%sCOMMAND [ARGS...]\n"
                 "\n"
                 "Calls the touch service vendor.quelt.hardware.touch.IQueltTouch/NAME\n"
                 "(default: default), found in the runtime directory: QUELT_BINDER_DIR,\n"
                 "else the entry of RUNTIME_DIRECTORY that ends in /quelt-binder, else\n"
                 "/run/quelt-binder for root, else quelt-binder under XDG_RUNTIME_DIR, else\n"
                 "/run/quelt-binder under a system unit (INVOCATION_ID set), else\n"
                 "/tmp/quelt-binder-<uid>; unless QUELT_BINDER_DIR is set, an instance not\n"
                 "found there is looked for in /run/quelt-binder, where system services\n"
                 "publish. The service must see the same directory.\n"
                 "%s"
                 "ARG1, ARG2, INT1..INT3 are decimal int32 numbers, LONG a decimal int64.\n"
                 "\n"
                 "commands:\n",
                 kUsageHead, quelt::tools::kInstanceHelp);
    for (const Command& c : kCommands) {
        const std::string head = commandLine(c);
        if (head.size() > 30) {
            std::fprintf(out, "  %s\n  %-30s %s\n", head.c_str(), "", c.summary);
        } else {
            std::fprintf(out, "  %-30s %s\n", head.c_str(), c.summary);
        }
    }
    std::fprintf(out,
                 "\n"
                 "%s"
                 "\n"
                 "options:\n"
                 "  --instance NAME    the instance to call (default: default)\n"
                 "  --timeout SECONDS  a call, lookup included, must be over within SECONDS\n"
                 "                     (default: %ld; 0: no limit), else it fails with \"the\n"
                 "                     service is stopped or not answering\"; for wait, how\n"
                 "                     long to wait (default: no limit; 0: look once)\n"
                 "  --help             this text; 'quelt-touch COMMAND --help' for one command\n"
                 "  --version          the tool's and the interface's versions\n"
                 "  --                 end of options: what follows is an operand even if it\n"
                 "                     starts with '--'\n"
                 "\n"
                 "exit status: 0 success, 1 the call failed, the service is not there or not\n"
                 "answering, or the output could not be written (one line on stderr says\n"
                 "which), 2 wrong arguments or unreadable DATA (nothing is called).\n",
                 kDataDetails, kDefaultCallTimeoutSeconds);
}

void printCommandHelp(const Command& c, FILE* out) {
    std::string summary = c.summary;
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::fprintf(out, "%s%s\n\n%s.\n", kUsageHead, commandLine(c).c_str(), summary.c_str());
    if (c.details[0]) std::fprintf(out, "%s", c.details);
}

int usage(const Command* c, const std::string& message) {
    std::fprintf(stderr, "quelt-touch: %s\n", message.c_str());
    if (c != nullptr) {
        std::fprintf(stderr, "%s%s\n", kUsageHead, commandLine(*c).c_str());
        std::fprintf(stderr, "Try 'quelt-touch %s --help'.\n", c->name);
    } else {
        std::fprintf(stderr, "Try 'quelt-touch --help'.\n");
    }
    return kExitUsage;
}

// Checks every operand's value before anything is called.
bool checkArgs(const Command& c, const Invocation& inv, UsageError* error) {
    // The counts are checked first because the value checks below index inv.args directly.
    const int n = static_cast<int>(inv.args.size());
    if (n < c.minArgs) {
        error->message = std::string(c.name) + ": missing operands (" + std::to_string(c.minArgs) +
                         " needed, " + std::to_string(n) + " given)";
        return false;
    }
    // A negative maxArgs switches this test off, which is how dump accepts any number of
    // arguments.
    if (c.maxArgs >= 0 && n > c.maxArgs) {
        error->message = std::string(c.name) + ": too many operands (" + std::to_string(c.maxArgs) +
                         " expected, " + std::to_string(n) + " given)";
        return false;
    }
    static const char* const kNames[] = {"ARG1", "ARG2"};
    for (int i = 0; i < c.int32Operands; ++i) {
        int32_t v;
        if (!int32Arg(inv.args[i], kNames[i], &v, error)) return false;
    }
    QueltTouchInfo info;
    // Comparing the handler singles out notify, the one command with typed operands beyond ARG1
    // and ARG2. The parsed record is discarded; runNotify builds its own.
    return c.run != runNotify || notifyInfo(inv, &info, error);
}

// Reads all of `fd` into *out, at most kMaxDataBytes; false with *error set otherwise.
bool readAll(int fd, const std::string& what, std::string* out, UsageError* error) {
    std::string data;
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error->message = "DATA: cannot read " + what + ": " + std::strerror(errno);
            return false;
        }
        if (data.size() + static_cast<size_t>(n) > kMaxDataBytes) {
            error->message = "DATA: " + what + " holds more than " + std::to_string(kMaxDataBytes) +
                             " bytes, more than a call carries";
            return false;
        }
        data.append(chunk, static_cast<size_t>(n));
    }
    *out = std::move(data);
    return true;
}

// Byte offset of the first byte that is not part of valid UTF-8, or text.size().
size_t utf8Prefix(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t min = 0;
        uint32_t cp = c;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1, min = 0x80, cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2, min = 0x800, cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return i;
        }
        if (i + extra >= text.size()) return i;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return i;
            cp = (cp << 6) | (next & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return i;
        i += extra + 1;
    }
    return i;
}

// Replaces a DATA operand of '-' or '@FILE' with what it names; checks that DATA is UTF-8.
bool loadData(const Command& c, Invocation* inv, UsageError* error) {
    if (c.dataOperand < 0) return true;
    std::string& data = inv->args[static_cast<size_t>(c.dataOperand)];
    if (data == "-") {
        if (!readAll(STDIN_FILENO, "stdin", &data, error)) return false;
    } else if (!data.empty() && data[0] == '@') {
        const std::string file = data.substr(1);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            error->message = "DATA: cannot open " + file + ": " + std::strerror(errno);
            return false;
        }
        const bool ok = readAll(fd, file, &data, error);
        ::close(fd);
        if (!ok) return false;
    }
    const size_t good = utf8Prefix(data);
    if (good != data.size()) {
        error->message = "DATA is not UTF-8 text (byte " + std::to_string(good) +
                         " is not part of a UTF-8 character); the interface carries strings "
                         "as UTF-8";
        return false;
    }
    return true;
}

// Ends the process with exit status 1 when a call is not over in time: a stopped service
// accepts connections and reads nothing, so a call to it would wait for ever.
class CallTimer {
  public:
    CallTimer(long seconds, const char* op) : op_(op) {
        if (seconds <= 0) return;
        seconds_ = seconds;
        thread_ = std::thread([this] { watch(); });
    }
    ~CallTimer() { stop(); }

    // The call is over: nothing it waits for can stall now.
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> held(mu_);
            over_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

  private:
    void watch() {
        std::unique_lock<std::mutex> held(mu_);
        if (changed_.wait_for(held, std::chrono::seconds(seconds_), [this] { return over_; })) {
            return;
        }
        std::fprintf(stderr,
                     "quelt-touch: %s: no answer within %ld s: the service is stopped or not "
                     "answering\n",
                     op_, seconds_);
        std::_Exit(kExitFailed);
    }

    const char* op_;
    long seconds_ = 0;
    std::mutex mu_;
    std::condition_variable changed_;
    bool over_ = false;
    std::thread thread_;
};

// Writes what a command printed; a failed write (a full disk, a closed pipe) is a failure.
int finishOutput(const std::string& text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        if (stdoutError == 0) stdoutError = errno;
    }
    if (stdoutError != 0) {
        std::fprintf(stderr, "quelt-touch: write error: %s\n", std::strerror(stdoutError));
        return kExitFailed;
    }
    return 0;
}

// A refused first directory, said once in the tool's words: lookups would only fail there.
bool directoryRefused() {
    const std::vector<quelt::tools::LookupDir> dirs = quelt::tools::lookupDirs();
    if (dirs.empty() || dirs[0].state != ABINDER_HOST_DIR_REFUSED) return false;
    std::string problem = dirs[0].problem;
    static const char kRefusing[] = "refusing ";
    if (problem.compare(0, sizeof kRefusing - 1, kRefusing) == 0) {
        problem.erase(0, sizeof kRefusing - 1);
    }
    std::fprintf(stderr, "quelt-touch: directory refused: %s\n", problem.c_str());
    return true;
}

int runWait(const Invocation& inv) {
    const std::string name = serviceName(inv.instance);
    if (directoryRefused()) return kExitFailed;
    AIBinder* binder = nullptr;
    if (inv.timeoutSeconds < 0) {
        binder = AServiceManager_waitForService(name.c_str());
    } else {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(inv.timeoutSeconds);
        while ((binder = AServiceManager_checkService(name.c_str())) == nullptr &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kWaitPollInterval);
        }
    }
    if (binder == nullptr) {
        if (inv.timeoutSeconds < 0) {
            // waitForService gives up only on a name or directory it refuses, said above.
            std::fprintf(stderr, "quelt-touch: wait: cannot wait for %s\n", name.c_str());
        } else {
            std::fprintf(stderr, "quelt-touch: wait: gave up after %ld s: %s\n", inv.timeoutSeconds,
                         quelt::tools::notPublished(name).c_str());
        }
        return kExitFailed;
    }
    AIBinder_decStrong(binder);
    return 0;
}

// The name as one field of a tab-separated line: control characters (tabs and newlines
// among them) as %XX.
std::string nameField(const char* name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int runList(const Invocation& inv) {
    CallTimer timer(inv.timeoutSeconds < 0 ? kDefaultCallTimeoutSeconds : inv.timeoutSeconds,
                    "list");
    if (directoryRefused()) return kExitFailed;
    struct Listing {
        std::string dir;
        std::string text;
    } listing;
    for (const quelt::tools::LookupDir& dir : quelt::tools::lookupDirs()) {
        if (dir.state != ABINDER_HOST_DIR_USABLE) continue;
        listing.dir = dir.path;
        const binder_status_t st = ABinderHost_listInstances(
            dir.path.c_str(),
            [](void* cookie, const ABinderHost_Instance* instance) {
                auto* l = static_cast<Listing*>(cookie);
                const char* state = instance->state == ABINDER_HOST_INSTANCE_ALIVE ? "alive"
                                    : instance->state == ABINDER_HOST_INSTANCE_STALE
                                        ? "stale"
                                        : "unreachable";
                l->text += nameField(instance->name) + "\t" +
                           (instance->pid > 0 ? std::to_string(instance->pid) : "-") + "\t" +
                           state + "\t" + l->dir + "\n";
            },
            &listing);
        // Gone since it was checked: nothing is published there.
        if (st != STATUS_OK && st != STATUS_NAME_NOT_FOUND) {
            std::fprintf(stderr, "quelt-touch: list: cannot read %s: %s\n", dir.path.c_str(),
                         quelt::tools::describeStatus(st).c_str());
            return kExitFailed;
        }
    }
    timer.stop();
    return finishOutput(listing.text);
}

int runCall(const Command& command, const Invocation& inv) {
    CallTimer timer(inv.timeoutSeconds < 0 ? kDefaultCallTimeoutSeconds : inv.timeoutSeconds,
                    command.op);
    if (directoryRefused()) return kExitFailed;
    const std::string name = serviceName(inv.instance);
    ndk::SpAIBinder binder(AServiceManager_checkService(name.c_str()));
    if (binder.get() == nullptr) {
        std::fprintf(stderr, "quelt-touch: %s\n", quelt::tools::notPublished(name).c_str());
        return kExitFailed;
    }
    std::shared_ptr<IQueltTouch> service = IQueltTouch::fromBinder(binder);
    if (!service) {
        // Asking for its interface fails the same way when the service has just died.
        if (!AIBinder_isAlive(binder.get())) {
            std::fprintf(stderr, "quelt-touch: %s: the service died during the lookup\n",
                         name.c_str());
        } else {
            std::fprintf(stderr, "quelt-touch: %s is not an IQueltTouch service\n", name.c_str());
        }
        return kExitFailed;
    }
    Result result = command.run(service, inv);
    timer.stop();
    // Output that failed makes any other failure of the call a consequence of it.
    if (stdoutError != 0) return finishOutput("");
    if (!result.status.isOk()) {
        std::fprintf(stderr, "quelt-touch: %s failed: %s\n", command.op,
                     describeFailure(result.status).c_str());
        return kExitFailed;
    }
    return finishOutput(result.text);
}

}  // namespace

int main(int argc, char** argv) {
    Invocation inv;
    const Command* command = nullptr;
    bool operandsOnly = false;
    bool help = false;
    bool version = false;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (!operandsOnly && a.size() > 1 && a[0] == '-' && a[1] == '-') {
            if (a == "--") {
                operandsOnly = true;
            } else if (a == "--help") {
                help = true;
            } else if (a == "--version") {
                version = true;
            } else if (a == "--instance" || a.rfind("--instance=", 0) == 0) {
                if (a == "--instance") {
                    if (i + 1 >= argc) return usage(command, "--instance needs a value");
                    inv.instance = argv[++i];
                } else {
                    inv.instance = a.substr(11);
                }
                if (inv.instance.empty()) return usage(command, "the instance name is empty");
            } else if (a == "--timeout" || a.rfind("--timeout=", 0) == 0) {
                std::string v;
                if (a == "--timeout") {
                    if (i + 1 >= argc) return usage(command, "--timeout needs a value");
                    v = argv[++i];
                } else {
                    v = a.substr(10);
                }
                UsageError error;
                if (!number(v, "--timeout", 0, kMaxTimeoutSeconds, &inv.timeoutSeconds, &error)) {
                    return usage(command, error.message);
                }
            } else {
                return usage(command, "unknown option '" + a + "'");
            }
        } else if (!operandsOnly && a == "-h") {
            help = true;
        } else if (command == nullptr) {
            if (a == "help") {
                // "help COMMAND" is "COMMAND --help".
                help = true;
                if (i + 1 < argc) {
                    command = findCommand(argv[i + 1]);
                    if (command == nullptr) {
                        return usage(nullptr, std::string("unknown command '") + argv[i + 1] + "'");
                    }
                }
                break;
            }
            command = findCommand(a);
            if (command == nullptr) return usage(nullptr, "unknown command '" + a + "'");
        } else {
            inv.args.push_back(a);
        }
    }

    if (version && !help) {
        quelt::tools::printVersion("quelt-touch", stdout);
        return finishOutput("");
    }
    if (help) {
        if (command != nullptr) {
            printCommandHelp(*command, stdout);
        } else {
            printUsage(stdout);
        }
        return finishOutput("");
    }
    if (command == nullptr) return usage(nullptr, "no command given");

    UsageError error;
    if (!checkArgs(*command, inv, &error) || !loadData(*command, &inv, &error)) {
        return usage(command, error.message);
    }

    switch (command->kind) {
        case Kind::kWait:
            return runWait(inv);
        case Kind::kList:
            return runList(inv);
        case Kind::kCall:
            break;
    }
    return runCall(*command, inv);
}
