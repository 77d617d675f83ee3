/*
 * Starts the touch service as a child process, connects to it through the service manager, and
 * measures how many bytes a call's parcels hold. startTouchService sets up the shared runtime
 * directory first, spawns the service, polls until its name is published and only then builds the
 * proxy. An early return after the spawn drops the half-built TouchService, whose Child stops the
 * process. wireSize builds the parcels of a call but sends neither.
 */
#include "touch_rig.h"

#include <android/binder_manager.h>
#include <android/binder_status.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <test_support/scratch_dir.h>

#include "objects_protocol.h"
#include "objects_rig.h"

namespace qbench {
namespace {

// The runtime reads its directory from the environment, so one directory serves every
// service this process starts; it is removed at exit.
const std::string* runtimeDir() {
    static quelt_test::ScratchDir dir("quelt-bench");
    // Runs once, before the first spawn, since a child takes its environment from this process.
    static bool set = dir.ok() && setenv("QUELT_BINDER_DIR", dir.path().c_str(), 1) == 0;
    return set ? &dir.path() : nullptr;
}

// A service that is not up by then is not coming: it starts in milliseconds.
constexpr auto kStartBound = std::chrono::seconds(30);

}  // namespace

std::unique_ptr<TouchService> startTouchService(int threads, std::string* error, bool withObjects,
                                                bool polling) {
    static int started = 0;
    if (runtimeDir() == nullptr) {
        *error = "no private runtime directory";
        return nullptr;
    }
    auto s = std::make_unique<TouchService>();
    std::string instance =
        std::string(IQueltTouch::descriptor) + "/bench" + std::to_string(started++);
    std::vector<std::string> argv = {selfDir() + "/quelt-bench-service", instance,
                                     std::to_string(threads)};
    // The counter has already moved on, so the first call names both services /bench0.
    const std::string objectsInstance =
        std::string(objects::kDescriptor) + "/bench" + std::to_string(started - 1);
    if (withObjects) argv.push_back(objectsInstance);
    // env replaces itself with the service, so the child's pid is still the service's own, and
    // running() and stop() act on it.
    if (!polling) argv.insert(argv.begin(), {"/usr/bin/env", "QUELT_BINDER_NO_POLL=1"});
    s->instance = instance;
    s->child = Child::spawn(argv);
    auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (s->binder.get() == nullptr) {
        s->binder = ndk::SpAIBinder(AServiceManager_checkService(instance.c_str()));
        if (s->binder.get() != nullptr) break;
        if (!s->child.running()) {
            *error = "quelt-bench-service exited before serving " + instance;
            return nullptr;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            *error = "quelt-bench-service did not serve " + instance + " in time";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s->touch = IQueltTouch::fromBinder(s->binder);
    if (!s->touch || !s->touch->isRemote()) {
        *error = "the service's binder did not become a remote proxy";
        return nullptr;
    }
    if (!withObjects) return s;
    // Published before the touch service, so it is there by now.
    s->objects = ndk::SpAIBinder(AServiceManager_checkService(objectsInstance.c_str()));
    // A remote binder needs its class before callObject can prepare a transaction on it, because
    // the interface header is written from the class's descriptor.
    if (s->objects.get() == nullptr || !AIBinder_associateClass(s->objects.get(), objectsClass())) {
        *error = "quelt-bench-service serves no objects service at " + objectsInstance;
        return nullptr;
    }
    return s;
}

WireSize wireSize(AIBinder* remote, const std::function<void(AParcel*)>& writeArgs,
                  const std::function<void(AParcel*)>& writeResult) {
    WireSize w;
    AParcel* in = nullptr;
    // Preparing writes the interface header, so its bytes are counted too. Nothing is transacted,
    // so the parcel stays ours to delete.
    if (AIBinder_prepareTransaction(remote, &in) == STATUS_OK) {
        writeArgs(in);
        w.request = static_cast<size_t>(AParcel_getDataSize(in));
    }
    AParcel_delete(in);
    AParcel* out = AParcel_create();
    AStatus* ok = AStatus_newOk();
    AParcel_writeStatusHeader(out, ok);
    writeResult(out);
    w.reply = static_cast<size_t>(AParcel_getDataSize(out));
    AStatus_delete(ok);
    AParcel_delete(out);
    return w;
}

}  // namespace qbench
