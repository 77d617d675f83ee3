/* The service manager: how services publish their binders and clients find them. */
#ifndef ANDROID_BINDER_MANAGER_H
#define ANDROID_BINDER_MANAGER_H

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Publishes a local binder under `instance`. EX_NONE on success (the manager holds a strong
 * reference from then on; on failure it keeps none); EX_ILLEGAL_ARGUMENT for a null binder or
 * instance, or an instance name that cannot be served; EX_ILLEGAL_STATE when another live process
 * serves the instance or the runtime directory cannot be used.
 */
binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance);

/*
 * A new strong reference to the instance's binder, owned by the caller, or null if it is not
 * there now (also for a null instance, a name that cannot be served or a runtime directory
 * that must not be used, reported on stderr).
 */
AIBinder* AServiceManager_checkService(const char* instance);

/*
 * As AServiceManager_checkService, blocking until the instance is there. Returns null at once
 * for an instance that could never be there: a null instance, a name that cannot be served,
 * or a runtime directory that must not be used.
 */
AIBinder* AServiceManager_waitForService(const char* instance);

/* True when the instance is declared (on a host: when it is being served now). */
bool AServiceManager_isDeclared(const char* instance);

#ifdef __cplusplus
}
#endif

#endif /* ANDROID_BINDER_MANAGER_H */
