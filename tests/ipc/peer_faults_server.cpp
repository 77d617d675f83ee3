// The child program of the peer-fault tests: the service (peer_faults_protocol.h), and the
// faulty peers that run against it in processes of their own. Every mode reports on stdout,
// one line per fact, so that the test reads each with a bound of its own.
//
//   peer_faults_server [--name NAME] [--threads N] [--nofile N]   serves NAME
//   peer_faults_server --hand NAME N          hands N callbacks, one per call, to be kept;
//                                             "handed ACCEPTED FIRST_FAILED_STATUS", serves on
//   peer_faults_server --hand-drop NAME N     hands N callbacks to be kept and drops its own
//                                             references: "handed ALIVE FIRST_FAILED_STATUS",
//                                             then "alive N" every 20 ms
//   peer_faults_server --echo NAME            a new client: "echo STATUS"
//   peer_faults_server --flood-oneway NAME N [BYTES]
//                                             N one-way kSlowOneway (BYTES of padding each):
//                                             "sent N STATUS"
//   peer_faults_server --fork-call NAME       forks; the child calls what it inherited:
//                                             "child-object|child-name|child-again STATUS
//                                             ALIVE PID SEEN" (again: the object asked for anew)
//   peer_faults_server --fork-publish NAME CHILD
//                                             hands a callback ("kept INDEX", "parent PID"),
//                                             forks; the child publishes CHILD and serves it,
//                                             and hands the service a callback of its own
//                                             ("child-ready PID")
//
// Peers that speak raw frames (SOCKET: a service's socket path; the owner's endpoint is found
// beside it):
//   peer_faults_server --sink SOCKET          listens at SOCKET as a service would and never
//                                             reads but descriptor queries: "ready",
//                                             "accepted N" per connection, "stuck" per call
//                                             it leaves unread; on SIGUSR1 closes every
//                                             connection, now and later ("shut N"), lives on
//   peer_faults_server --grab SOCKET          asks the service for a kNewCounted object and
//                                             holds it: "grabbed TOKEN ENDPOINT"
//   peer_faults_server --unread SOCKET INDEX  shuts its read side, then asks kReturnKept(INDEX):
//                                             "sent", and lives on
//   peer_faults_server --unread-close SOCKET INDEX BYTES
//                                             asks kReturnKeptPadded(INDEX, BYTES) and reads
//                                             nothing: "sent"; on SIGUSR1 closes the connection
//                                             ("closed") and lives on
//   peer_faults_server --hostile SOCKET TOKEN PID GRANTEE
//                                             grabs an object of its own, then abuses passing
//                                             on (TOKEN: another holder's, PID: that holder,
//                                             GRANTEE: a live process): "step NAME STATUS" per
//                                             step, "done" once it gave back what it held
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/limits.h"
#include "peer_faults_protocol.h"
#include "raw_frames.h"
#include "remote.h"

using faults::call;
using faults::noArgs;

namespace {

// Bound on a peer's wait for the service to be published and for its forked child.
constexpr auto kWaitLimit = std::chrono::seconds(20);
// What one kSlowOneway takes.
constexpr auto kSlowCall = std::chrono::milliseconds(20);

std::mutex gKeptMutex;
std::vector<ndk::SpAIBinder> gKept;
std::atomic<int32_t> gSlowDone{0};
std::atomic<int32_t> gOnewayDone{0};
std::atomic<int32_t> gOnewayLast{STATUS_UNKNOWN_ERROR};
std::atomic<int32_t> gLiveCounted{0};
std::atomic<int32_t> gMadeCounted{0};
std::atomic<int32_t> gReturned{0};

AIBinder_Class* serviceClass();
AIBinder_Class* countedClass();

void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

ndk::SpAIBinder kept(int32_t index) {
    std::lock_guard<std::mutex> held(gKeptMutex);
    if (index < 0 || static_cast<size_t>(index) >= gKept.size()) return ndk::SpAIBinder();
    return gKept[static_cast<size_t>(index)];
}

int32_t keep(ndk::SpAIBinder binder) {
    std::lock_guard<std::mutex> held(gKeptMutex);
    gKept.push_back(std::move(binder));
    return static_cast<int32_t>(gKept.size() - 1);
}

binder_status_t readCallback(const AParcel* in, ndk::SpAIBinder* cb) {
    if (binder_status_t st = AParcel_readStrongBinder(in, cb->getR())) return st;
    if (cb->get() == nullptr) return STATUS_UNEXPECTED_NULL;
    if (!AIBinder_associateClass(cb->get(), faults::callbackClass())) return STATUS_BAD_TYPE;
    return STATUS_OK;
}

// kCbEcho(v) on `cb`: its status, and on success the value and pid it answered.
binder_status_t echoOn(AIBinder* cb, int32_t v, int32_t* gotV, int32_t* gotPid) {
    ndk::ScopedAParcel reply;
    const binder_status_t st = call(
        cb, faults::kCbEcho, [v](AParcel* p) { return AParcel_writeInt32(p, v); }, &reply);
    if (st != STATUS_OK) return st;
    if (binder_status_t s = AParcel_readInt32(reply.get(), gotV)) return s;
    return AParcel_readInt32(reply.get(), gotPid);
}

binder_status_t readMany(const AParcel* in, std::vector<ndk::SpAIBinder>* out) {
    int32_t n = 0;
    if (binder_status_t st = AParcel_readInt32(in, &n)) return st;
    if (n < 0 || n > 4096) return STATUS_BAD_VALUE;
    for (int32_t i = 0; i < n; ++i) {
        ndk::SpAIBinder b;
        if (binder_status_t st = AParcel_readStrongBinder(in, b.getR())) return st;
        out->push_back(std::move(b));
    }
    return STATUS_OK;
}

binder_status_t onServiceTransact(AIBinder* self, transaction_code_t code, const AParcel* in,
                                  AParcel* out) {
    switch (code) {
        case faults::kEcho: {
            int32_t v = 0;
            if (binder_status_t st = AParcel_readInt32(in, &v)) return st;
            for (int32_t w : {v, static_cast<int32_t>(getpid()),
                              static_cast<int32_t>(AIBinder_getCallingPid()), gSlowDone.load()}) {
                if (binder_status_t st = AParcel_writeInt32(out, w)) return st;
            }
            return STATUS_OK;
        }
        case faults::kKeep: {
            ndk::SpAIBinder cb;
            if (binder_status_t st = readCallback(in, &cb)) return st;
            return AParcel_writeInt32(out, keep(std::move(cb)));
        }
        case faults::kCallKept: {
            int32_t index = 0;
            int32_t v = 0;
            if (binder_status_t st = AParcel_readInt32(in, &index)) return st;
            if (binder_status_t st = AParcel_readInt32(in, &v)) return st;
            ndk::SpAIBinder cb = kept(index);
            if (cb.get() == nullptr) return STATUS_BAD_VALUE;
            int32_t gotV = -1;
            int32_t gotPid = -1;
            binder_status_t st = STATUS_OK;
            // On no chain of nested calls: the holder's thread pool has to take it.
            std::thread caller([&] { st = echoOn(cb.get(), v, &gotV, &gotPid); });
            caller.join();
            for (int32_t w : {static_cast<int32_t>(st), gotV, gotPid}) {
                if (binder_status_t s = AParcel_writeInt32(out, w)) return s;
            }
            return STATUS_OK;
        }
        case faults::kDropKept: {
            std::vector<ndk::SpAIBinder> dropped;
            {
                std::lock_guard<std::mutex> held(gKeptMutex);
                dropped.swap(gKept);
            }
            return STATUS_OK;  // the references go outside the lock
        }
        case faults::kNotifyKept: {
            int32_t index = 0;
            int32_t n = 0;
            int32_t bytes = 0;
            if (binder_status_t st = AParcel_readInt32(in, &index)) return st;
            if (binder_status_t st = AParcel_readInt32(in, &n)) return st;
            if (binder_status_t st = AParcel_readInt32(in, &bytes)) return st;
            ndk::SpAIBinder cb = kept(index);
            if (cb.get() == nullptr || bytes < 0 || bytes > 65536) return STATUS_BAD_VALUE;
            const std::string padding(static_cast<size_t>(bytes), 'n');
            binder_status_t first = STATUS_OK;
            int32_t sent = 0;
            for (; sent < n && first == STATUS_OK; ++sent) {
                first = call(
                    cb.get(), faults::kCbNote,
                    [&](AParcel* p) {
                        if (binder_status_t s = AParcel_writeInt32(p, sent)) return s;
                        return AParcel_writeString(p, padding.data(),
                                                   static_cast<int32_t>(padding.size()));
                    },
                    nullptr, FLAG_ONEWAY);
            }
            if (binder_status_t st = AParcel_writeInt32(out, first)) return st;
            return AParcel_writeInt32(out, sent);
        }
        case faults::kTakeMany: {
            std::vector<ndk::SpAIBinder> taken;
            return readMany(in, &taken);
        }
        case faults::kKeepMany: {
            std::vector<ndk::SpAIBinder> taken;
            if (binder_status_t st = readMany(in, &taken)) return st;
            std::lock_guard<std::mutex> held(gKeptMutex);
            for (ndk::SpAIBinder& b : taken) gKept.push_back(std::move(b));
            return STATUS_OK;
        }
        case faults::kOnewayCallBack: {
            ndk::SpAIBinder cb;
            int32_t v = 0;
            binder_status_t st = readCallback(in, &cb);
            if (st == STATUS_OK) st = AParcel_readInt32(in, &v);
            int32_t gotV = -1;
            int32_t gotPid = -1;
            if (st == STATUS_OK) st = echoOn(cb.get(), v, &gotV, &gotPid);
            gOnewayLast.store(st);
            gOnewayDone.fetch_add(1);
            return STATUS_OK;
        }
        case faults::kOnewayResults:
            if (binder_status_t st = AParcel_writeInt32(out, gOnewayDone.load())) return st;
            return AParcel_writeInt32(out, gOnewayLast.load());
        case faults::kSlowOneway:
            std::this_thread::sleep_for(kSlowCall);
            gSlowDone.fetch_add(1);
            return STATUS_OK;
        case faults::kBounce: {
            ndk::SpAIBinder cb;
            int32_t n = 0;
            int32_t via = 0;
            if (binder_status_t st = readCallback(in, &cb)) return st;
            if (binder_status_t st = AParcel_readInt32(in, &n)) return st;
            if (binder_status_t st = AParcel_readInt32(in, &via)) return st;
            static AIBinder* const keeper = AIBinder_new(serviceClass(), nullptr);
            ndk::ScopedAParcel reply;
            const binder_status_t called = call(
                cb.get(), faults::kCbBounce,
                [&](AParcel* p) {
                    if (binder_status_t s = AParcel_writeInt32(p, n)) return s;
                    if (binder_status_t s = AParcel_writeInt32(p, via)) return s;
                    return AParcel_writeStrongBinder(p, keeper);
                },
                &reply);
            if (called != STATUS_OK) return called;
            int32_t hops = 0;
            if (binder_status_t st = AParcel_readInt32(reply.get(), &hops)) return st;
            (void)self;
            return AParcel_writeInt32(out, hops + 1);
        }
        case faults::kKeeper: {
            static AIBinder* const keeper = AIBinder_new(serviceClass(), nullptr);
            return AParcel_writeStrongBinder(out, keeper);
        }
        case faults::kNewCounted: {
            ndk::SpAIBinder counted(AIBinder_new(countedClass(), nullptr));
            return AParcel_writeStrongBinder(out, counted.get());
        }
        case faults::kLiveCounted:
            return AParcel_writeInt32(out, gLiveCounted.load());
        case faults::kMadeCounted:
            return AParcel_writeInt32(out, gMadeCounted.load());
        case faults::kPassKept:
        case faults::kPassKeptPadded: {
            int32_t index = 0;
            int32_t bytes = 0;
            ndk::SpAIBinder to;
            if (binder_status_t st = AParcel_readInt32(in, &index)) return st;
            if (binder_status_t st = AParcel_readStrongBinder(in, to.getR())) return st;
            if (code == faults::kPassKeptPadded) {
                if (binder_status_t st = AParcel_readInt32(in, &bytes)) return st;
                if (bytes < 0 || bytes > (1 << 20)) return STATUS_BAD_VALUE;
            }
            if (to.get() == nullptr) return STATUS_UNEXPECTED_NULL;
            if (!AIBinder_associateClass(to.get(), serviceClass())) return STATUS_BAD_TYPE;
            ndk::SpAIBinder cb = kept(index);
            if (cb.get() == nullptr) return STATUS_BAD_VALUE;
            const std::string padding(static_cast<size_t>(bytes), 'p');
            ndk::ScopedAParcel reply;
            const binder_status_t passed = call(
                to.get(), faults::kKeep,
                [&](AParcel* p) {
                    if (binder_status_t st = AParcel_writeStrongBinder(p, cb.get())) return st;
                    return bytes == 0 ? STATUS_OK
                                      : AParcel_writeString(p, padding.data(),
                                                            static_cast<int32_t>(padding.size()));
                },
                &reply);
            int32_t at = -1;
            if (passed == STATUS_OK && AParcel_readInt32(reply.get(), &at) != STATUS_OK) at = -1;
            if (binder_status_t st = AParcel_writeInt32(out, passed)) return st;
            return AParcel_writeInt32(out, at);
        }
        case faults::kReturnKept:
        case faults::kReturnKeptPadded: {
            int32_t index = 0;
            int32_t bytes = 0;
            if (binder_status_t st = AParcel_readInt32(in, &index)) return st;
            if (code == faults::kReturnKeptPadded) {
                if (binder_status_t st = AParcel_readInt32(in, &bytes)) return st;
                if (bytes < 0 || bytes > (1 << 20)) return STATUS_BAD_VALUE;
            }
            ndk::SpAIBinder cb = kept(index);
            if (cb.get() == nullptr) return STATUS_BAD_VALUE;
            gReturned.fetch_add(1);
            if (binder_status_t st = AParcel_writeStrongBinder(out, cb.get())) return st;
            if (bytes == 0) return STATUS_OK;
            const std::string padding(static_cast<size_t>(bytes), 'p');
            return AParcel_writeString(out, padding.data(), static_cast<int32_t>(padding.size()));
        }
        case faults::kReturnedKept:
            return AParcel_writeInt32(out, gReturned.load());
        case faults::kSameKept: {
            int32_t i = 0;
            int32_t j = 0;
            if (binder_status_t st = AParcel_readInt32(in, &i)) return st;
            if (binder_status_t st = AParcel_readInt32(in, &j)) return st;
            const ndk::SpAIBinder a = kept(i);
            const ndk::SpAIBinder b = kept(j);
            if (a.get() == nullptr || b.get() == nullptr) return STATUS_BAD_VALUE;
            return AParcel_writeInt32(out, a.get() == b.get() ? 1 : 0);
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

AIBinder_Class* serviceClass() {
    static AIBinder_Class* const clazz =
        AIBinder_Class_define(faults::kDescriptor, nullptr, nullptr, onServiceTransact);
    return clazz;
}

void* onCountedCreate(void*) {
    gLiveCounted.fetch_add(1);
    gMadeCounted.fetch_add(1);
    return &gLiveCounted;
}

void onCountedDestroy(void*) {
    gLiveCounted.fetch_sub(1);
}

AIBinder_Class* countedClass() {
    static AIBinder_Class* const clazz = AIBinder_Class_define(faults::kDescriptor, onCountedCreate,
                                                               onCountedDestroy, onServiceTransact);
    return clazz;
}

// The service published as `name`, associated with the client class; null once the bound
// passes.
// kKeep of `binder` on `service`: the service keeps it; *index (when given) is its slot.
binder_status_t keepOn(AIBinder* service, AIBinder* binder, int32_t* index) {
    ndk::ScopedAParcel reply;
    binder_status_t st = call(
        service, faults::kKeep, [&](AParcel* p) { return AParcel_writeStrongBinder(p, binder); },
        &reply);
    if (st == STATUS_OK && index != nullptr) st = AParcel_readInt32(reply.get(), index);
    return st;
}

ndk::SpAIBinder lookUp(const char* name) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (;;) {
        ndk::SpAIBinder b(AServiceManager_checkService(name));
        if (b.get() != nullptr) {
            if (!AIBinder_associateClass(b.get(), serviceClass())) return ndk::SpAIBinder();
            return b;
        }
        if (std::chrono::steady_clock::now() > deadline) return b;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// kEcho on `b`: its status, and the calling pid the service saw.
binder_status_t echo(AIBinder* b, int32_t* seenPid) {
    ndk::ScopedAParcel reply;
    const binder_status_t st = call(
        b, faults::kEcho, [](AParcel* p) { return AParcel_writeInt32(p, 17); }, &reply);
    if (st != STATUS_OK) return st;
    int32_t w[4] = {};
    for (int32_t& v : w) {
        if (binder_status_t s = AParcel_readInt32(reply.get(), &v)) return s;
    }
    *seenPid = w[2];
    return w[0] == 17 ? STATUS_OK : STATUS_BAD_VALUE;
}

[[noreturn]] void serveForever() {
    for (;;) pause();
}

int serve(const std::string& name, uint32_t threads) {
    if (!ABinderProcess_setThreadPoolMaxThreadCount(threads)) return 5;
    ABinderProcess_startThreadPool();
    AIBinder* service = AIBinder_new(serviceClass(), nullptr);
    if (AServiceManager_addService(service, name.c_str()) != EX_NONE) return 6;
    AIBinder_decStrong(service);
    line("ready");
    ABinderProcess_joinThreadPool();
    return 1;
}

int hand(const char* name, int32_t n) {
    ABinderProcess_setThreadPoolMaxThreadCount(4);
    ABinderProcess_startThreadPool();
    ndk::SpAIBinder service = lookUp(name);
    if (service.get() == nullptr) return 3;
    std::vector<ndk::SpAIBinder> callbacks;
    int32_t accepted = 0;
    binder_status_t first = STATUS_OK;
    for (int32_t i = 0; i < n; ++i) {
        callbacks.push_back(faults::newCallback());
        const binder_status_t st = keepOn(service.get(), callbacks.back().get(), nullptr);
        if (st == STATUS_OK) {
            ++accepted;
        } else if (first == STATUS_OK) {
            first = st;
        }
    }
    line("handed %d %d", accepted, first);
    serveForever();
}

int handDrop(const char* name, int32_t n) {
    ndk::SpAIBinder service = lookUp(name);
    if (service.get() == nullptr) return 3;
    constexpr int32_t kPerCall = 1024;  // the most one parcel carries
    binder_status_t first = STATUS_OK;
    for (int32_t done = 0; done < n && first == STATUS_OK; done += kPerCall) {
        std::vector<ndk::SpAIBinder> part;
        for (int32_t i = done; i < n && i < done + kPerCall; ++i) {
            part.push_back(faults::newCallback());
        }
        first = call(
            service.get(), faults::kKeepMany,
            [&](AParcel* p) -> binder_status_t {
                if (binder_status_t st = AParcel_writeInt32(p, static_cast<int32_t>(part.size()))) {
                    return st;
                }
                for (const ndk::SpAIBinder& b : part) {
                    if (binder_status_t st = AParcel_writeStrongBinder(p, b.get())) return st;
                }
                return STATUS_OK;
            },
            nullptr);
    }
    line("handed %d %d", faults::callbacksAlive(), first);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        line("alive %d", faults::callbacksAlive());
    }
}

int echoClient(const char* name) {
    ndk::SpAIBinder service = lookUp(name);
    if (service.get() == nullptr) {
        line("echo %d", STATUS_NAME_NOT_FOUND);
        return 0;
    }
    int32_t seen = 0;
    line("echo %d", echo(service.get(), &seen));
    return 0;
}

int floodOneway(const char* name, int32_t n, size_t bytes) {
    ndk::SpAIBinder service = lookUp(name);
    if (service.get() == nullptr) return 3;
    binder_status_t first = STATUS_OK;
    int32_t sent = 0;
    const std::string padding(bytes, 'f');
    for (; sent < n && first == STATUS_OK; ++sent) {
        first = call(
            service.get(), faults::kSlowOneway,
            [&](AParcel* p) {
                return bytes == 0 ? STATUS_OK : AParcel_writeString(p, padding.data(), bytes);
            },
            nullptr, FLAG_ONEWAY);
    }
    line("sent %d %d", sent, first);
    serveForever();
}

// Waits for `child` within the bound; kills it past the bound. Its wait status, or -1.
int reap(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(child, &status, WNOHANG);
        if (got == child) return status;
        if (got < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int forkCall(const char* name) {
    ndk::SpAIBinder service = lookUp(name);
    if (service.get() == nullptr) return 3;
    ndk::ScopedAParcel reply;
    ndk::SpAIBinder object;
    if (call(service.get(), faults::kKeeper, noArgs, &reply) != STATUS_OK ||
        AParcel_readStrongBinder(reply.get(), object.getR()) != STATUS_OK ||
        object.get() == nullptr || !AIBinder_associateClass(object.get(), serviceClass())) {
        return 4;
    }
    int32_t seen = 0;
    line("parent-object %d %d %d %d", echo(object.get(), &seen), AIBinder_isAlive(object.get()),
         static_cast<int>(getpid()), seen);
    const pid_t child = fork();
    if (child < 0) return 5;
    if (child == 0) {
        seen = 0;
        binder_status_t st = echo(object.get(), &seen);
        line("child-object %d %d %d %d", st, AIBinder_isAlive(object.get()),
             static_cast<int>(getpid()), seen);
        seen = 0;
        st = echo(service.get(), &seen);
        line("child-name %d %d %d %d", st, AIBinder_isAlive(service.get()),
             static_cast<int>(getpid()), seen);
        // The same object asked for again, now by the child itself.
        ndk::ScopedAParcel again;
        ndk::SpAIBinder own;
        st = call(service.get(), faults::kKeeper, noArgs, &again);
        if (st == STATUS_OK) st = AParcel_readStrongBinder(again.get(), own.getR());
        if (st == STATUS_OK &&
            (own.get() == nullptr || !AIBinder_associateClass(own.get(), serviceClass()))) {
            st = STATUS_BAD_TYPE;
        }
        seen = 0;
        if (st == STATUS_OK) st = echo(own.get(), &seen);
        line("child-again %d %d %d %d", st, own.get() != nullptr && AIBinder_isAlive(own.get()),
             static_cast<int>(getpid()), seen);
        _exit(0);
    }
    line("child-exit %d", reap(child));
    seen = 0;
    line("parent-after %d %d %d %d", echo(object.get(), &seen), AIBinder_isAlive(object.get()),
         static_cast<int>(getpid()), seen);
    serveForever();
}

int forkPublish(const char* name, const char* childName) {
    ABinderProcess_setThreadPoolMaxThreadCount(4);
    ABinderProcess_startThreadPool();
    ndk::SpAIBinder service = lookUp(name);
    if (service.get() == nullptr) return 3;
    ndk::SpAIBinder cb = faults::newCallback();
    int32_t index = -1;
    if (keepOn(service.get(), cb.get(), &index) != STATUS_OK) return 4;
    line("kept %d", index);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return 5;
    if (child == 0) {
        // Never outlives the peer the test kills.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        AIBinder* own = AIBinder_new(serviceClass(), nullptr);
        if (AServiceManager_addService(own, childName) != EX_NONE) {
            line("child-failed");
            _exit(6);
        }
        AIBinder_decStrong(own);
        ABinderProcess_startThreadPool();
        // A callback of the child's own, handed out from an endpoint of its own.
        ndk::SpAIBinder mine = faults::newCallback();
        int32_t mineIndex = -1;
        if (keepOn(service.get(), mine.get(), &mineIndex) != STATUS_OK) {
            line("child-failed");
            _exit(7);
        }
        line("child-ready %d %d", static_cast<int>(getpid()), mineIndex);
        ABinderProcess_joinThreadPool();
        _exit(1);
    }
    line("parent %d", static_cast<int>(parent));
    serveForever();
}

// ---- Peers of raw frames.

using quelt_wire::Bytes;
namespace wire_ipc = quelt_wire::ipc;

// Bound on a raw peer's wait for one reply.
constexpr int kRawReplyMillis = 20000;

std::atomic<bool> gShut{false};

void onShut(int) {
    gShut.store(true);
}

// The parcel bytes of a call of the service interface: its header, then `ints`.
Bytes serviceParcel(const std::vector<int32_t>& ints) {
    static AIBinder* const local = AIBinder_new(serviceClass(), nullptr);
    AParcel* in = nullptr;
    Bytes out;
    if (AIBinder_prepareTransaction(local, &in) != STATUS_OK) return out;
    for (int32_t v : ints) AParcel_writeInt32(in, v);
    out.resize(static_cast<size_t>(AParcel_getDataSize(in)));
    if (AParcel_marshal(in, out.data(), 0, out.size()) != STATUS_OK) out.clear();
    AParcel_delete(in);
    return out;
}

// Sends `frame` on `fd` and reads the reply: its status (a failed one, or OK with *payload
// set), or a positive figure (no status is one) for no reply: 1 the send failed, 2 the peer
// hung up, 3 none within the bound or bytes that are no reply.
int32_t rawCall(int fd, const Bytes& frame, Bytes* payload = nullptr) {
    if (!ipc_test::sendAll(fd, frame.data(), frame.size())) return 1;
    static uint8_t buf[1 << 16];
    size_t length = 0;
    int32_t status = 0;
    switch (ipc_test::readReply(fd, buf, sizeof buf, &length, &status, kRawReplyMillis)) {
        case ipc_test::Answer::kOkReply:
        case ipc_test::Answer::kErrorReply:
            if (payload != nullptr) payload->assign(buf, buf + length);
            return status;
        case ipc_test::Answer::kDropped:
            return 2;
        default:
            return 3;
    }
}

// The directory part of `path`, with its slash.
std::string dirOf(const std::string& path) {
    return path.substr(0, path.rfind('/') + 1);
}

// A kNewCounted object of the service at `socket` over `fd`: its token and the owner's
// endpoint name; false when the reply carried no such object.
bool grabCounted(int fd, uint64_t* token, std::string* endpoint) {
    Bytes payload;
    const Bytes request = quelt_wire::transaction(faults::kNewCounted, 0, serviceParcel({}));
    if (rawCall(fd, request, &payload) != STATUS_OK) return false;
    // status | count | offset, kind, token | endpoint length | endpoint
    if (payload.size() < 4 + 4 + 16 + 4) return false;
    const uint8_t* p = payload.data();
    if (quelt_wire::get32(p + 4) != 1 || quelt_wire::get32(p + 12) != quelt_wire::kSenderOwned) {
        return false;
    }
    *token = quelt_wire::get64(p + 16);
    const uint32_t n = quelt_wire::get32(p + 24);
    if (payload.size() < 28 + size_t{n}) return false;
    endpoint->assign(reinterpret_cast<const char*>(p + 28), n);
    return true;
}

// A grant request (add or cancel) of `token` to `grantee`, as a holder's runtime sends it.
Bytes grantRequest(uint64_t token, int32_t grantee, int32_t op) {
    Bytes parcel;
    quelt_wire::put32(&parcel, static_cast<uint32_t>(grantee));
    quelt_wire::put32(&parcel, static_cast<uint32_t>(op));
    return quelt_wire::transaction(wire_ipc::kGrantCode, 0, parcel, token);
}

// Sends one datagram to the endpoint's datagram socket; 0, or the errno.
int sendDatagram(const std::string& path, const Bytes& message) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const ssize_t n = sendto(fd, message.data(), message.size(), 0,
                             reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = n == static_cast<ssize_t>(message.size()) ? 0 : errno;
    close(fd);
    return err;
}

Bytes settleDatagram(uint64_t token, int32_t grantor, bool taken) {
    Bytes m;
    quelt_wire::put32(&m, wire_ipc::kSettleMagic);
    quelt_wire::put64(&m, token);
    quelt_wire::put32(&m, static_cast<uint32_t>(grantor));
    quelt_wire::put32(&m, taken ? 1 : 0);
    quelt_wire::put64(&m, 1);
    return m;
}

Bytes releaseDatagram(uint64_t token) {
    Bytes m;
    quelt_wire::put32(&m, wire_ipc::kReleaseMagic);
    quelt_wire::put64(&m, token);
    quelt_wire::put64(&m, 1);
    return m;
}

// One connection to the sink: the bytes of frames not yet whole, and whether a call other
// than a descriptor query came, after which nothing more is read.
struct SinkConnection {
    int fd;
    Bytes in;
    bool stuck = false;
};

// Reads what `c` has and answers the descriptor queries in it; false once the peer hung up.
bool sinkRead(SinkConnection* c, const Bytes& descriptorReply) {
    uint8_t buf[4096];
    const ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c->in.insert(c->in.end(), buf, buf + n);
    while (!c->stuck && c->in.size() >= quelt_wire::kHeaderSize + 4) {
        const uint32_t length = quelt_wire::get32(c->in.data() + 8);
        const uint32_t code = quelt_wire::get32(c->in.data() + quelt_wire::kHeaderSize);
        if (quelt_wire::get16(c->in.data() + 6) != quelt_wire::kTransaction ||
            code != binder_host::kDescriptorTransaction) {
            c->stuck = true;  // the call it never answers: its bytes stay unread
            line("stuck");
            break;
        }
        if (c->in.size() < quelt_wire::kHeaderSize + length) break;
        c->in.erase(c->in.begin(), c->in.begin() + quelt_wire::kHeaderSize + length);
        if (!ipc_test::sendAll(c->fd, descriptorReply.data(), descriptorReply.size())) return false;
    }
    return true;
}

int sink(const char* path) {
    signal(SIGUSR1, onShut);
    // It answers descriptor queries as the service interface, so that binders of it can be
    // used as the service's; every other call it leaves unread.
    Bytes descriptorReply;
    {
        AParcel* p = AParcel_create();
        AParcel_writeString(p, faults::kDescriptor,
                            static_cast<int32_t>(strlen(faults::kDescriptor)));
        Bytes parcel(static_cast<size_t>(AParcel_getDataSize(p)));
        if (AParcel_marshal(p, parcel.data(), 0, parcel.size()) != STATUS_OK) return 3;
        AParcel_delete(p);
        descriptorReply = quelt_wire::reply(STATUS_OK, parcel);
    }
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    unlink(path);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 64) != 0) {
        return 3;
    }
    line("ready");
    std::vector<SinkConnection> open;
    int accepted = 0;
    bool shut = false;
    for (;;) {
        if (!shut && gShut.load()) {
            shut = true;
            for (const SinkConnection& c : open) close(c.fd);
            line("shut %zu", open.size());
            open.clear();
        }
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const SinkConnection& c : open)
            fds.push_back({c.fd, c.stuck ? short{0} : short{POLLIN}, 0});
        if (poll(fds.data(), fds.size(), 10) <= 0) continue;
        for (size_t i = open.size(); i > 0; --i) {
            if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            if (!sinkRead(&open[i - 1], descriptorReply)) {
                close(open[i - 1].fd);
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i - 1));
            }
        }
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        line("accepted %d", ++accepted);
        if (shut) {
            close(fd);
        } else {
            open.push_back(SinkConnection{fd, {}});
        }
    }
}

int grab(const char* socketPath) {
    const int fd = ipc_test::rawConnect(socketPath);
    uint64_t token = 0;
    std::string endpoint;
    if (fd < 0 || !grabCounted(fd, &token, &endpoint)) return 3;
    line("grabbed %llu %s", static_cast<unsigned long long>(token), endpoint.c_str());
    serveForever();
}

int unread(const char* socketPath, int32_t index) {
    const int fd = ipc_test::rawConnect(socketPath);
    if (fd < 0 || shutdown(fd, SHUT_RD) != 0) return 3;
    const Bytes request = quelt_wire::transaction(faults::kReturnKept, 0, serviceParcel({index}));
    if (!ipc_test::sendAll(fd, request.data(), request.size())) return 4;
    line("sent");
    serveForever();
}

int unreadClose(const char* socketPath, int32_t index, int32_t bytes) {
    signal(SIGUSR1, onShut);
    const int fd = ipc_test::rawConnect(socketPath);
    if (fd < 0) return 3;
    const Bytes request =
        quelt_wire::transaction(faults::kReturnKeptPadded, 0, serviceParcel({index, bytes}));
    if (!ipc_test::sendAll(fd, request.data(), request.size())) return 4;
    line("sent");
    while (!gShut.load()) pause();
    close(fd);
    line("closed");
    serveForever();
}

// Processes that live as long as this one, each a grantee the owner can watch.
std::vector<pid_t> startGrantees(size_t n) {
    std::vector<pid_t> pids;
    const pid_t parent = getpid();
    for (size_t i = 0; i < n; ++i) {
        const pid_t child = fork();
        if (child < 0) break;
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            for (;;) pause();
        }
        pids.push_back(child);
    }
    return pids;
}

int hostile(const char* socketPath, uint64_t other, int32_t otherHolder, int32_t grantee) {
    // Forked before anything else runs: one grantee past the bound on grantees.
    const std::vector<pid_t> grantees = startGrantees(wire_ipc::kMaxPendingGranteesPerPeer + 1);
    if (grantees.size() != wire_ipc::kMaxPendingGranteesPerPeer + 1) return 3;
    const int service = ipc_test::rawConnect(socketPath);
    uint64_t own = 0;
    std::string endpoint;
    if (service < 0 || !grabCounted(service, &own, &endpoint)) return 4;
    const std::string base = dirOf(socketPath) + endpoint;
    const int owner = ipc_test::rawConnect((base + ".sock").c_str());
    if (owner < 0) return 5;
    const std::string control = base + ".ctl";
    auto grant = [&](uint64_t token, int32_t to, int32_t op) {
        return rawCall(owner, grantRequest(token, to, op));
    };
    auto step = [](const char* name, int32_t status) { line("step %s %d", name, status); };
    const int32_t self = static_cast<int32_t>(getpid());

    step("own-grant", grant(own, grantee, wire_ipc::kGrantAdd));
    step("own-cancel", grant(own, grantee, wire_ipc::kGrantCancel));
    step("cancel-nothing", grant(own, grantee, wire_ipc::kGrantCancel));
    step("foreign-grant", grant(other, grantee, wire_ipc::kGrantAdd));
    step("foreign-grant-to-self", grant(other, self, wire_ipc::kGrantAdd));
    step("unknown-grant", grant(other ^ 0x5a5a5a5a5a5a5a5aULL, grantee, wire_ipc::kGrantAdd));
    step("grant-to-self", grant(own, self, wire_ipc::kGrantAdd));
    step("grant-to-pid-0", grant(own, 0, wire_ipc::kGrantAdd));
    step("bad-op", grant(own, grantee, 7));
    // Settles of grants never made to this process, then what they would have opened.
    step("settle-foreign", sendDatagram(control, settleDatagram(other, otherHolder, true)));
    step("settle-own-as-grantee", sendDatagram(control, settleDatagram(own, otherHolder, true)));
    step("release-foreign", sendDatagram(control, releaseDatagram(other)));
    // A datagram and a frame take different ways: a moment for the datagrams to be read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    step("foreign-grant-after-settle", grant(other, grantee, wire_ipc::kGrantAdd));
    step("foreign-call",
         rawCall(owner, quelt_wire::transaction(faults::kEcho, 0, serviceParcel({1}), other)));

    // The bound on grantees: one more than it refused, the rest withdrawn.
    int32_t first = STATUS_OK;
    for (size_t i = 0; i < wire_ipc::kMaxPendingGranteesPerPeer && first == STATUS_OK; ++i) {
        first = grant(own, grantees[i], wire_ipc::kGrantAdd);
    }
    step("grantees-within-bound", first);
    step("grantee-past-bound", grant(own, grantees.back(), wire_ipc::kGrantAdd));
    first = STATUS_OK;
    for (size_t i = 0; i < wire_ipc::kMaxPendingGranteesPerPeer && first == STATUS_OK; ++i) {
        first = grant(own, grantees[i], wire_ipc::kGrantCancel);
    }
    step("grantees-cancelled", first);
    // The bound on grants waiting, all to one grantee.
    first = STATUS_OK;
    for (size_t i = 0; i < wire_ipc::kMaxPendingGrantsPerPeer && first == STATUS_OK; ++i) {
        first = grant(own, grantee, wire_ipc::kGrantAdd);
    }
    step("grants-within-bound", first);
    step("grant-past-bound", grant(own, grantee, wire_ipc::kGrantAdd));
    first = STATUS_OK;
    for (size_t i = 0; i < wire_ipc::kMaxPendingGrantsPerPeer && first == STATUS_OK; ++i) {
        first = grant(own, grantee, wire_ipc::kGrantCancel);
    }
    step("grants-cancelled", first);
    step("cancel-past-bound", grant(own, grantee, wire_ipc::kGrantCancel));
    // What it held goes back: nothing of it is left counted.
    step("release-own", sendDatagram(control, releaseDatagram(own)));
    line("done");
    serveForever();
}

}  // namespace

int main(int argc, char** argv) {
    // The test starts each peer in a process group of its own, out of reach of an interrupt
    // from its terminal: a peer never outlives the test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string name = faults::kInstance;
    uint32_t threads = 4;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool more = i + 1 < argc;
        if (arg == "--name" && more) {
            name = argv[++i];
        } else if (arg == "--threads" && more) {
            threads = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--nofile" && more) {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = strtoul(argv[++i], nullptr, 10);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                fprintf(stderr, "peer_faults_server: cannot set the descriptor limit to %s: %s\n",
                        argv[i], strerror(errno));
                return 2;
            }
        } else if (arg == "--hand" && i + 2 < argc) {
            return hand(argv[i + 1], static_cast<int32_t>(atoi(argv[i + 2])));
        } else if (arg == "--hand-drop" && i + 2 < argc) {
            return handDrop(argv[i + 1], static_cast<int32_t>(atoi(argv[i + 2])));
        } else if (arg == "--echo" && more) {
            return echoClient(argv[i + 1]);
        } else if (arg == "--flood-oneway" && i + 2 < argc) {
            const size_t bytes = i + 3 < argc ? static_cast<size_t>(atoi(argv[i + 3])) : 0;
            return floodOneway(argv[i + 1], static_cast<int32_t>(atoi(argv[i + 2])), bytes);
        } else if (arg == "--fork-call" && more) {
            return forkCall(argv[i + 1]);
        } else if (arg == "--fork-publish" && i + 2 < argc) {
            return forkPublish(argv[i + 1], argv[i + 2]);
        } else if (arg == "--sink" && more) {
            return sink(argv[i + 1]);
        } else if (arg == "--grab" && more) {
            return grab(argv[i + 1]);
        } else if (arg == "--unread" && i + 2 < argc) {
            return unread(argv[i + 1], static_cast<int32_t>(atoi(argv[i + 2])));
        } else if (arg == "--unread-close" && i + 3 < argc) {
            return unreadClose(argv[i + 1], static_cast<int32_t>(atoi(argv[i + 2])),
                               static_cast<int32_t>(atoi(argv[i + 3])));
        } else if (arg == "--hostile" && i + 4 < argc) {
            return hostile(argv[i + 1], strtoull(argv[i + 2], nullptr, 10),
                           static_cast<int32_t>(atoi(argv[i + 3])),
                           static_cast<int32_t>(atoi(argv[i + 4])));
        } else {
            fprintf(stderr, "peer_faults_server: bad argument %s\n", arg.c_str());
            return 2;
        }
    }
    return serve(name, threads);
}
