// quelt-touch: calls one operation of a touch service and prints its result.
//
// Exit codes: 0 the call succeeded, 1 the call failed or the service is not there (the
// status's description goes to stderr), 2 the command line is wrong (nothing was called).

#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <aidl/vendor/quelt/hardware/touch/QueltTouchInfo.h>
#include <android/binder_manager.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// Filled by main while it walks the command line, then read by checkArgs and the handlers. args
// holds neither the command's name nor any option.
struct Invocation {
    std::string instance = "default";
    std::vector<std::string> args;  // the command's positional arguments
    long timeoutSeconds = -1;       // wait only; -1: no limit
};

using Handler = int (*)(const std::shared_ptr<IQueltTouch>&, const Invocation&);

// One row of kCommands. The same row drives the lookup, both help texts, the operand checks and
// the call itself, so a new command needs a row and a handler.
struct Command {
    const char* name;
    const char* operands;
    const char* summary;
    const char* details;
    int minArgs, maxArgs;  // maxArgs -1: any number
    // checkArgs reads this many operands without looking at the count again, so it must not exceed
    // minArgs, nor the two names checkArgs has for them.
    int int32Operands;     // how many leading operands are ARG1, ARG2
    // main and its option parser also use the null to recognise wait: it is what makes --timeout
    // acceptable.
    Handler run;           // null for wait, which needs no service object yet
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

// The operation's name as the interface registers it, for messages.
const char* opName(transaction_code_t code) {
    // The name table starts at the first call code, so the code is turned into an offset:
    // FIRST_CALL_TRANSACTION itself gives index 0. There is no bounds check; pass only the
    // TRANSACTION_ constants of methods in that table.
    return IQueltTouch::transactionCodeNames[code - FIRST_CALL_TRANSACTION];
}

// Returns the exit code as well as printing, so a handler can end with "return failed(...)". The
// message goes to stderr, which keeps stdout free for results.
int failed(const char* op, const ndk::ScopedAStatus& status) {
    std::fprintf(stderr, "quelt-touch: %s failed: %s\n", op, status.getDescription().c_str());
    return kExitFailed;
}

// The value is printed only when the call succeeded; after a failure it may still be the handler's
// initial 0, which would look like a real answer.
int printInt(const char* op, const ndk::ScopedAStatus& status, int32_t value) {
    if (!status.isOk()) return failed(op, status);
    std::printf("%d\n", value);
    return 0;
}

int printText(const char* op, const ndk::ScopedAStatus& status, const std::string& text) {
    if (!status.isOk()) return failed(op, status);
    // fwrite with the explicit size keeps zero bytes inside the content, where a %s format would
    // stop at the first one.
    std::fwrite(text.data(), 1, text.size(), stdout);
    // "abc" is printed as "abc" plus a newline, "abc" that already ends in one is left as it is,
    // and empty text becomes a single newline.
    if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
    return 0;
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

int runInitialize(const std::shared_ptr<IQueltTouch>& s, const Invocation&) {
    int32_t r = 0;
    ndk::ScopedAStatus st = s->initialize(&r);
    return printInt(opName(IQueltTouch::TRANSACTION_initialize), st, r);
}

int runSupported(const std::shared_ptr<IQueltTouch>& s, const Invocation& inv) {
    int32_t r = 0;
    ndk::ScopedAStatus st = s->isTouchNodeSupport(argAt(inv, 0), argAt(inv, 1), &r);
    return printInt(opName(IQueltTouch::TRANSACTION_isTouchNodeSupport), st, r);
}

int runRead(const std::shared_ptr<IQueltTouch>& s, const Invocation& inv) {
    std::string r;
    ndk::ScopedAStatus st = s->touchReadNodeFile(argAt(inv, 0), argAt(inv, 1), &r);
    return printText(opName(IQueltTouch::TRANSACTION_touchReadNodeFile), st, r);
}

int runWrite(const std::shared_ptr<IQueltTouch>& s, const Invocation& inv) {
    int32_t r = 0;
    // DATA is passed on as the text given on the command line, without any conversion or added
    // newline.
    ndk::ScopedAStatus st = s->touchWriteNodeFile(argAt(inv, 0), argAt(inv, 1), inv.args[2], &r);
    return printInt(opName(IQueltTouch::TRANSACTION_touchWriteNodeFile), st, r);
}

int runWriteBt(const std::shared_ptr<IQueltTouch>& s, const Invocation& inv) {
    int32_t r = 0;
    ndk::ScopedAStatus st = s->touchWriteBtInfo(argAt(inv, 0), argAt(inv, 1), inv.args[2], &r);
    return printInt(opName(IQueltTouch::TRANSACTION_touchWriteBtInfo), st, r);
}

int runWriteOneWay(const std::shared_ptr<IQueltTouch>& s, const Invocation& inv) {
    ndk::ScopedAStatus st = s->touchWriteNodeFileOneWay(argAt(inv, 0), argAt(inv, 1), inv.args[2]);
    // There is no result value to print here, so the status alone decides the exit code.
    return st.isOk() ? 0 : failed(opName(IQueltTouch::TRANSACTION_touchWriteNodeFileOneWay), st);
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

int runNotify(const std::shared_ptr<IQueltTouch>& s, const Invocation& inv) {
    QueltTouchInfo info;
    UsageError ignored;
    notifyInfo(inv, &info, &ignored);
    int32_t r = 0;
    ndk::ScopedAStatus st = s->touchNotifyClient(argAt(inv, 0), info, &r);
    return printInt(opName(IQueltTouch::TRANSACTION_touchNotifyClient), st, r);
}

int runVersion(const std::shared_ptr<IQueltTouch>& s, const Invocation&) {
    int32_t r = 0;
    ndk::ScopedAStatus st = s->getInterfaceVersion(&r);
    // The name is written out because this handler and runHash do not go through opName.
    return printInt("getInterfaceVersion", st, r);
}

int runHash(const std::shared_ptr<IQueltTouch>& s, const Invocation&) {
    std::string r;
    ndk::ScopedAStatus st = s->getInterfaceHash(&r);
    return printText("getInterfaceHash", st, r);
}

int runDump(const std::shared_ptr<IQueltTouch>& s, const Invocation& inv) {
    // The pointers borrow the strings in inv.args, which outlive the call, so nothing is copied or
    // freed here.
    std::vector<const char*> args;
    for (const std::string& a : inv.args) args.push_back(a.c_str());
    // The dump goes straight to the descriptor and bypasses stdio, so text still in the stdout
    // buffer has to go out first to keep its place.
    std::fflush(stdout);
    binder_status_t st = s->dump(STDOUT_FILENO, args.data(), static_cast<uint32_t>(args.size()));
    // dump returns a plain binder_status_t, not a ScopedAStatus, so failed cannot be used and the
    // code is described separately.
    if (st != STATUS_OK) {
        std::fprintf(stderr, "quelt-touch: dump failed: %s\n",
                     quelt::tools::describeStatus(st).c_str());
        return kExitFailed;
    }
    return 0;
}

// The help lists the commands in this order. The numbers in a row are minArgs, maxArgs and
// int32Operands: notify has 6, 6, 1 because only ARG1 is checked through int32Operands and
// notifyInfo checks the rest.
const Command kCommands[] = {
    {"initialize", "", "calls initialize; prints its result", "", 0, 0, 0, runInitialize},
    {"supported", "ARG1 ARG2", "calls isTouchNodeSupport; prints its result (1: node exists)", "",
     2, 2, 2, runSupported},
    {"read", "ARG1 ARG2", "calls touchReadNodeFile; prints the node's content",
     "A newline is added unless the content ends with one.\n", 2, 2, 2, runRead},
    {"write", "ARG1 ARG2 DATA", "calls touchWriteNodeFile; prints its result", "", 3, 3, 2,
     runWrite},
    {"write-bt", "ARG1 ARG2 DATA", "calls touchWriteBtInfo; prints its result", "", 3, 3, 2,
     runWriteBt},
    {"write-oneway", "ARG1 ARG2 DATA", "calls touchWriteNodeFileOneWay; prints nothing", "", 3, 3,
     2, runWriteOneWay},
    {"notify", "ARG1 STR LONG INT1 INT2 INT3", "calls touchNotifyClient; prints its result",
     "The record's fields: strValue STR, longValue LONG (int64), intValue1 INT1,\n"
     "intValue2 INT2, intValue3 INT3.\n",
     6, 6, 1, runNotify},
    {"version", "", "calls getInterfaceVersion; prints the version", "", 0, 0, 0, runVersion},
    {"hash", "", "calls getInterfaceHash; prints the hash", "", 0, 0, 0, runHash},
    {"dump", "[ARGS...]", "prints the service's dump", "ARGS are handed to the service's dump.\n",
     0, -1, 0, runDump},
    {"wait", "[--timeout SECONDS]", "blocks until the service is published",
     "With --timeout, gives up after SECONDS and exits 1.\n", 0, 0, 0, nullptr},
};

// The match is exact, without abbreviations. The pointer refers to the static table, so it stays
// valid for the whole run; null means no such command.
const Command* findCommand(const std::string& name) {
    for (const Command& c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

void printUsage(FILE* out) {
    std::fprintf(out,
                 "usage: quelt-touch [--instance NAME] COMMAND [ARGS...]\n"
                 "\n"
                 "Calls the touch service vendor.quelt.hardware.touch.IQueltTouch/NAME\n"
                 "(default: default), found in the runtime directory: QUELT_BINDER_DIR,\n"
                 "else quelt-binder under XDG_RUNTIME_DIR, else /tmp/quelt-binder-<uid>.\n"
                 "The service must see the same one.\n"
                 "%s"
                 "ARG1, ARG2, INT1..INT3 are decimal int32 numbers, LONG a decimal int64.\n"
                 "\n"
                 "commands:\n",
                 quelt::tools::kInstanceHelp);
    for (const Command& c : kCommands) {
        std::string head = std::string(c.name) + (c.operands[0] ? " " : "") + c.operands;
        // A head wider than the column gets a line of its own, and the summary follows below it,
        // indented. "notify ARG1 STR LONG INT1 INT2 INT3" has 35 characters and is split;
        // "write-oneway ARG1 ARG2 DATA" has 27 and stays on one line.
        if (head.size() > 30) {
            std::fprintf(out, "  %s\n  %-30s %s\n", head.c_str(), "", c.summary);
        } else {
            std::fprintf(out, "  %-30s %s\n", head.c_str(), c.summary);
        }
    }
    std::fprintf(out,
                 "\n"
                 "options:\n"
                 "  --instance NAME   the instance to call (default: default)\n"
                 "  --help            this text; 'quelt-touch COMMAND --help' for one command\n"
                 "  --version         the tool's and the interface's versions\n"
                 "  --                end of options: what follows is an operand even if it\n"
                 "                    starts with '--'\n"
                 "\n"
                 "exit status: 0 success, 1 the call failed (its status on stderr) or the\n"
                 "service is not there, 2 wrong arguments (nothing is called).\n");
}

void printCommandHelp(const Command& c, FILE* out) {
    std::string summary = c.summary;
    // Turns the table's "calls ..." into a sentence start, "Calls ...". The inner cast is needed
    // because toupper is undefined for negative char values.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::fprintf(out, "usage: quelt-touch [--instance NAME] %s%s%s\n\n%s.\n", c.name,
                 c.operands[0] ? " " : "", c.operands, summary.c_str());
    if (c.details[0]) std::fprintf(out, "%s", c.details);
}

// c is the command recognised so far, or null if there is none yet; it selects between that
// command's syntax line and the general hint. Returning the exit code lets callers write "return
// usage(...)".
int usage(const Command* c, const std::string& message) {
    std::fprintf(stderr, "quelt-touch: %s\n", message.c_str());
    if (c != nullptr) {
        std::fprintf(stderr, "usage: quelt-touch [--instance NAME] %s%s%s\n", c->name,
                     c->operands[0] ? " " : "", c->operands);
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

int runWait(const Invocation& inv) {
    const std::string name = serviceName(inv.instance);
    AIBinder* binder = nullptr;
    if (inv.timeoutSeconds < 0) {
        binder = AServiceManager_waitForService(name.c_str());
    } else {
        // The steady clock keeps the limit correct when the wall clock is set during the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(inv.timeoutSeconds);
        // The service is looked up before the clock is read, so --timeout 0 still makes one
        // attempt. With --timeout 1 there are at most about 50 sleeps of 20 ms.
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
    // Both lookups hand over a strong reference. wait only needed to know that the service exists,
    // so the reference is given back at once.
    AIBinder_decStrong(binder);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Invocation inv;
    const Command* command = nullptr;
    bool operandsOnly = false;
    bool help = false;
    bool version = false;

    // Options may stand before or after the command. The first word that is not an option names
    // the command, and later ones become its operands.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Only a double dash marks an option here, so a negative number such as -5 reaches the
        // operands without needing "--" before it.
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
                    // The next argument is taken whatever it looks like, even if it starts with a
                    // dash, and ++i keeps the loop from reading it again.
                    inv.instance = argv[++i];
                } else {
                    // 11 is the length of "--instance=", so "--instance=a/b" yields "a/b".
                    inv.instance = a.substr(11);
                }
                if (inv.instance.empty()) return usage(command, "the instance name is empty");
            } else if (command != nullptr && command->run == nullptr &&
                       (a == "--timeout" || a.rfind("--timeout=", 0) == 0)) {
                std::string v;
                if (a == "--timeout") {
                    if (i + 1 >= argc) return usage(command, "--timeout needs a value");
                    v = argv[++i];
                } else {
                    v = a.substr(10);
                }
                UsageError error;
                // The range is 0 to 86400 seconds. Refusing negative values keeps -1 free to mean
                // that no limit was given.
                if (!number(v, "--timeout", 0, 24L * 3600, &inv.timeoutSeconds, &error)) {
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
                // Only the word right after help is looked at. The break then leaves the loop, so
                // anything further on the line is ignored.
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

    // Help wins when both are asked for. Both end the program before the operands are checked, so
    // "read --help" works without ARG1 and ARG2.
    if (version && !help) {
        quelt::tools::printVersion("quelt-touch", stdout);
        return 0;
    }
    if (help) {
        if (command != nullptr) {
            printCommandHelp(*command, stdout);
        } else {
            printUsage(stdout);
        }
        return 0;
    }
    if (command == nullptr) return usage(nullptr, "no command given");

    UsageError error;
    // This stands before any lookup, so exit code 2 guarantees that no service was called.
    if (!checkArgs(*command, inv, &error)) return usage(command, error.message);

    // wait has to branch off here: the lookup below would fail at once for a service that is not
    // published yet, and there is no handler to call.
    if (command->run == nullptr) return runWait(inv);

    const std::string name = serviceName(inv.instance);
    // checkService returns straight away instead of waiting. The SpAIBinder takes over the strong
    // reference it returns and releases it on every path out of main.
    ndk::SpAIBinder binder(AServiceManager_checkService(name.c_str()));
    if (binder.get() == nullptr) {
        std::fprintf(stderr, "quelt-touch: %s\n", quelt::tools::notPublished(name).c_str());
        return kExitFailed;
    }
    std::shared_ptr<IQueltTouch> service = IQueltTouch::fromBinder(binder);
    // A binder was found under the name, but it does not implement this interface, so it is
    // reported differently from a missing service.
    if (!service) {
        std::fprintf(stderr, "quelt-touch: %s is not an IQueltTouch service\n", name.c_str());
        return kExitFailed;
    }
    int rc = command->run(service, inv);
    std::fflush(stdout);
    return rc;
}
