// A service process for the ipc layer's tests. Publishes the probe interface and a touch
// service, then serves them; or, with --block-client, acts as a client that blocks in a call
// so that a test can kill it there. --nofile lowers the soft descriptor limit before anything
// is published, for tests that run the service out of descriptors.
//
//   ipc_test_server [--threads N] [--no-start] [--nofile N] [--probe NAME] [--touch NAME]
//   ipc_test_server --block-client NAME
#include <aidl/vendor/quelt/hardware/touch/BnQueltTouch.h>
#include <android/binder_manager.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_process.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "probe_protocol.h"

namespace touch = aidl::vendor::quelt::hardware::touch;

namespace {

// Generous: only a broken test leaves a call waiting this long.
constexpr auto kWaitLimit = std::chrono::seconds(30);

std::mutex gMutex;
std::condition_variable gChanged;
int gInRendezvous = 0;
int gBlocked = 0;
bool gReleased = false;
int32_t gNoteCount = 0;
int64_t gNoteSum = 0;
std::atomic<int64_t> gServed{0};

AIBinder_Class* probeClass();

binder_status_t onProbeTransact(AIBinder*, transaction_code_t code, const AParcel* in,
                                AParcel* out) {
    gServed.fetch_add(1);
    switch (code) {
        case probe::kEcho: {
            int32_t value = 0;
            std::string text;
            if (binder_status_t st = ndk::AParcel_readData(in, &value)) return st;
            if (binder_status_t st = ndk::AParcel_readData(in, &text)) return st;
            if (binder_status_t st = ndk::AParcel_writeData(out, value)) return st;
            return ndk::AParcel_writeData(out, text);
        }
        case probe::kRendezvous: {
            int32_t n = 0;
            if (binder_status_t st = AParcel_readInt32(in, &n)) return st;
            std::unique_lock<std::mutex> held(gMutex);
            ++gInRendezvous;
            gChanged.notify_all();
            const bool met =
                gChanged.wait_for(held, kWaitLimit, [n] { return gInRendezvous >= n; });
            held.unlock();
            // Leaving only after everyone arrived: the count is of calls inside at once.
            return AParcel_writeInt32(out, met ? 1 : 0);
        }
        case probe::kBlock: {
            std::unique_lock<std::mutex> held(gMutex);
            ++gBlocked;
            const bool released = gChanged.wait_for(held, kWaitLimit, [] { return gReleased; });
            --gBlocked;
            return AParcel_writeInt32(out, released ? 1 : 0);
        }
        case probe::kRelease: {
            std::lock_guard<std::mutex> held(gMutex);
            gReleased = true;
            gChanged.notify_all();
            return STATUS_OK;
        }
        case probe::kBlockedCount: {
            std::lock_guard<std::mutex> held(gMutex);
            return AParcel_writeInt32(out, gBlocked);
        }
        case probe::kIdentity: {
            if (binder_status_t st =
                    AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingUid()))) {
                return st;
            }
            return AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingPid()));
        }
        case probe::kBigReply: {
            int32_t n = 0;
            if (binder_status_t st = AParcel_readInt32(in, &n)) return st;
            if (n < 0) return STATUS_BAD_VALUE;
            return ndk::AParcel_writeData(out, std::string(static_cast<size_t>(n), 'r'));
        }
        case probe::kBinderReply: {
            AIBinder* binder = AIBinder_new(probeClass(), nullptr);
            const binder_status_t st = AParcel_writeStrongBinder(out, binder);
            AIBinder_decStrong(binder);
            return st;
        }
        case probe::kNote: {
            int32_t v = 0;
            if (binder_status_t st = AParcel_readInt32(in, &v)) return st;
            std::lock_guard<std::mutex> held(gMutex);
            ++gNoteCount;
            gNoteSum += v;
            return STATUS_OK;
        }
        case probe::kNotes: {
            std::lock_guard<std::mutex> held(gMutex);
            if (binder_status_t st = AParcel_writeInt32(out, gNoteCount)) return st;
            return AParcel_writeInt64(out, gNoteSum);
        }
        case probe::kFail: {
            int32_t status = 0;
            if (binder_status_t st = AParcel_readInt32(in, &status)) return st;
            return status;
        }
        case probe::kServed:
            return AParcel_writeInt64(out, gServed.load());
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

// Writes `total` bytes to `fd`, waiting while it is full for as long as a test may take.
// False when a write fails or the descriptor stays full.
bool fill(int fd, size_t total) {
    static const std::string chunk(64 * 1024, 'd');
    while (total > 0) {
        const ssize_t n = write(fd, chunk.data(), std::min(total, chunk.size()));
        if (n > 0) {
            total -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            const int waitMillis = static_cast<int>(std::chrono::milliseconds(kWaitLimit).count());
            if (poll(&p, 1, waitMillis) > 0) continue;
        }
        return false;
    }
    return true;
}

// "--fill N" writes N bytes instead of the text, so that a test can hand over a descriptor
// that a dump cannot finish writing to.
binder_status_t onProbeDump(AIBinder*, int fd, const char** args, uint32_t numArgs) {
    if (numArgs == 2 && strcmp(args[0], "--fill") == 0) {
        return fill(fd, strtoull(args[1], nullptr, 10)) ? STATUS_OK : STATUS_UNKNOWN_ERROR;
    }
    std::string text = "probe dump pid " + std::to_string(getpid()) + " uid " +
                       std::to_string(AIBinder_getCallingUid()) + ":";
    for (uint32_t i = 0; i < numArgs; ++i) text += std::string(" ") + args[i];
    text += "\n";
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
               ? STATUS_OK
               : STATUS_UNKNOWN_ERROR;
}

AIBinder_Class* probeClass() {
    static AIBinder_Class* const clazz = [] {
        AIBinder_Class* c =
            AIBinder_Class_define(probe::kDescriptor, nullptr, nullptr, onProbeTransact);
        AIBinder_Class_setOnDump(c, onProbeDump);
        return c;
    }();
    return clazz;
}

// Answers from its arguments only, so that a test can tell every reply's request.
class TouchService : public touch::BnQueltTouch {
  public:
    ndk::ScopedAStatus initialize(int32_t* result) override {
        *result = 7;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isTouchNodeSupport(int32_t arg1, int32_t arg2, int32_t* result) override {
        *result = arg1 * 1000 + arg2;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus touchReadNodeFile(int32_t arg1, int32_t arg2, std::string* result) override {
        std::lock_guard<std::mutex> held(mu_);
        auto it = lastWrite_.find(key(arg1, arg2));
        *result = it != lastWrite_.end()
                      ? it->second
                      : "node " + std::to_string(arg1) + "/" + std::to_string(arg2);
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus touchWriteNodeFile(int32_t arg1, int32_t arg2, const std::string& data,
                                          int32_t* result) override {
        if (arg1 < 0) {
            return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(-arg1, "negative node");
        }
        std::lock_guard<std::mutex> held(mu_);
        lastWrite_[key(arg1, arg2)] = data;
        *result = static_cast<int32_t>(data.size());
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus touchWriteBtInfo(int32_t, int32_t, const std::string&, int32_t*) override {
        return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
    }
    ndk::ScopedAStatus touchWriteNodeFileOneWay(int32_t arg1, int32_t arg2,
                                                const std::string& data) override {
        if (data.empty()) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_ARGUMENT);
        std::lock_guard<std::mutex> held(mu_);
        lastWrite_[key(arg1, arg2)] = data;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus touchNotifyClient(int32_t arg1, const touch::QueltTouchInfo& info,
                                         int32_t* result) override {
        *result = arg1 + info.intValue1 + info.intValue2 + info.intValue3 +
                  static_cast<int32_t>(info.longValue % 1000) +
                  static_cast<int32_t>(info.strValue.size());
        return ndk::ScopedAStatus::ok();
    }

  private:
    static int64_t key(int32_t a, int32_t b) {
        return static_cast<int64_t>(a) << 32 | static_cast<uint32_t>(b);
    }
    std::mutex mu_;
    std::map<int64_t, std::string> lastWrite_;
};

int blockClient(const char* instance) {
    AIBinder* binder = AServiceManager_waitForService(instance);
    if (binder == nullptr) return 3;
    AParcel* in = nullptr;
    AParcel* out = nullptr;
    AIBinder_associateClass(binder, probeClass());
    AIBinder_prepareTransaction(binder, &in);
    const binder_status_t st = AIBinder_transact(binder, probe::kBlock, &in, &out, 0);
    AParcel_delete(out);
    AIBinder_decStrong(binder);
    return st == STATUS_OK ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t threads = 4;
    bool start = true;
    std::string probeName = probe::kInstance;
    std::string touchName = std::string(touch::IQueltTouch::descriptor) + "/default";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool more = i + 1 < argc;
        if (arg == "--threads" && more) {
            threads = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--no-start") {
            start = false;
        } else if (arg == "--nofile" && more) {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = strtoul(argv[++i], nullptr, 10);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                fprintf(stderr, "ipc_test_server: cannot set the descriptor limit to %s: %s\n",
                        argv[i], strerror(errno));
                return 2;
            }
        } else if (arg == "--probe" && more) {
            probeName = argv[++i];
        } else if (arg == "--touch" && more) {
            touchName = argv[++i];
        } else if (arg == "--block-client" && more) {
            return blockClient(argv[++i]);
        } else {
            fprintf(stderr, "ipc_test_server: bad argument %s\n", arg.c_str());
            return 2;
        }
    }
    if (!ABinderProcess_setThreadPoolMaxThreadCount(threads)) return 5;
    if (start) ABinderProcess_startThreadPool();

    auto service = ndk::SharedRefBase::make<TouchService>();
    if (AServiceManager_addService(service->asBinder().get(), touchName.c_str()) != EX_NONE) {
        return 6;
    }
    AIBinder* probeBinder = AIBinder_new(probeClass(), nullptr);
    if (AServiceManager_addService(probeBinder, probeName.c_str()) != EX_NONE) return 7;
    AIBinder_decStrong(probeBinder);
    ABinderProcess_joinThreadPool();
    return 1;
}
