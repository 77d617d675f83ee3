// The touch service of the cross-process benchmarks:
//   quelt-bench-service INSTANCE THREADS [OBJECTS_INSTANCE]
// publishes a BenchTouch under INSTANCE in the runtime directory of the environment and
// serves it on THREADS binder threads, the main thread among them, until it is killed.
// With OBJECTS_INSTANCE it publishes the objects service (objects_protocol.h) there too,
// before the touch service, so that a client that found the touch service finds both.
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <cstdio>
#include <cstdlib>

#include "bench_objects.h"
#include "bench_touch.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s INSTANCE THREADS [OBJECTS_INSTANCE]\n", argv[0]);
        return 2;
    }
    int threads = std::atoi(argv[2]);
    if (threads < 1 || threads > 64) {
        std::fprintf(stderr, "%s: THREADS must be 1 to 64\n", argv[0]);
        return 2;
    }
    // The joined main thread is one of them.
    ABinderProcess_setThreadPoolMaxThreadCount(static_cast<uint32_t>(threads - 1));
    ABinderProcess_startThreadPool();
    // Kept for the life of the process: the published binder must outlive its publication.
    ndk::SpAIBinder objects;
    if (argc == 4) {
        objects = qbench::objects::makeObjectsService();
        binder_exception_t e = AServiceManager_addService(objects.get(), argv[3]);
        if (e != EX_NONE) {
            std::fprintf(stderr, "%s: addService(%s) failed: %d\n", argv[0], argv[3], e);
            return 1;
        }
    }
    auto service = ndk::SharedRefBase::make<qbench::BenchTouch>();
    binder_exception_t e = AServiceManager_addService(service->asBinder().get(), argv[1]);
    if (e != EX_NONE) {
        std::fprintf(stderr, "%s: addService(%s) failed: %d\n", argv[0], argv[1], e);
        return 1;
    }
    ABinderProcess_joinThreadPool();
    return 1;
}
