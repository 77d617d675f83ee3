// Placeholders for the service manager and the thread pool until the transport provides them:
// no service can be found or published, and there are no threads to start.
#include <android/binder_manager.h>
#include <android/binder_process.h>

extern "C" {

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    (void)binder;
    (void)instance;
    return EX_ILLEGAL_STATE;
}

AIBinder* AServiceManager_checkService(const char* instance) {
    (void)instance;
    return nullptr;
}

AIBinder* AServiceManager_waitForService(const char* instance) {
    (void)instance;
    return nullptr;
}

bool AServiceManager_isDeclared(const char* instance) {
    (void)instance;
    return false;
}

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    (void)numThreads;
    return false;
}

void ABinderProcess_startThreadPool(void) {}

void ABinderProcess_joinThreadPool(void) {}

bool ABinderProcess_isThreadPoolStarted(void) {
    return false;
}

}  // extern "C"
