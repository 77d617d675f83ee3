/*
 * Host-only calls of the binder runtime. They exist so that tests and tools on a host can
 * observe what a device keeps inside its kernel driver; interface code never includes this
 * header, so it compiles unchanged against a device's platform.
 */
#ifndef BINDER_HOST_BINDER_HOST_H
#define BINDER_HOST_BINDER_HOST_H

#include <android/binder_ibinder.h>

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

#ifdef __cplusplus
}
#endif

#endif /* BINDER_HOST_BINDER_HOST_H */
