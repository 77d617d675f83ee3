/*
 * Host-only calls of the binder runtime. They exist so that tests and tools on a host can
 * observe what a device keeps inside its kernel driver, and handle what a device's service
 * manager does for them (where services are found, withdrawing a stopping service);
 * interface code never includes this header, so it compiles unchanged against a device's
 * platform. Only the part a service itself needs is installed: binder_host_service.h,
 * included here.
 */
#ifndef BINDER_HOST_BINDER_HOST_H
#define BINDER_HOST_BINDER_HOST_H

#include <android/binder_ibinder.h>
#include <android/binder_status.h>
#include <binder_host/binder_host_service.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* True when AIBinder_markVintfStability marked this local binder; false otherwise or null. */
bool ABinderHost_isVintfStable(const AIBinder* binder);

/*
 * The transaction callback a class was defined with, or null for a null class. It lets a
 * test hand codes to a class's callback that the runtime itself would answer or refuse.
 */
AIBinder_Class_onTransact ABinderHost_Class_getOnTransact(const AIBinder_Class* clazz);

/* Which rule chose the runtime directory (see ABinderHost_getRuntimeDir). */
enum {
    /* QUELT_BINDER_DIR is set and not empty. */
    ABINDER_HOST_RUNTIME_DIR_FROM_VARIABLE = 0,
    /* quelt-binder under XDG_RUNTIME_DIR, which is an absolute path. */
    ABINDER_HOST_RUNTIME_DIR_FROM_XDG = 1,
    /* /tmp/quelt-binder-<uid>: neither variable gave a directory. */
    ABINDER_HOST_RUNTIME_DIR_FALLBACK = 2,
};
typedef int32_t ABinderHost_RuntimeDirSource;

/*
 * The runtime directory the service manager would publish in and look in now, as it reads the
 * environment on every call, and in *source which rule chose it. Nothing is created. Lets a
 * tool say where it looked when an instance is not found.
 *
 * Returns a new string the caller releases with free(); null when `source` is null or memory
 * ran out, and *source is then left as it was.
 */
char* ABinderHost_getRuntimeDir(ABinderHost_RuntimeDirSource* source);

#ifdef __cplusplus
}
#endif

#endif /* BINDER_HOST_BINDER_HOST_H */
