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

/* More rules that choose the runtime directory (ABinderHost_RuntimeDirSource). */
enum {
    /* The entry of RUNTIME_DIRECTORY ending in /quelt-binder: what a unit's
     * RuntimeDirectory=quelt-binder gives its process. */
    ABINDER_HOST_RUNTIME_DIR_FROM_UNIT = 3,
    /* /run/quelt-binder: the process runs as root or under a system unit (INVOCATION_ID set,
     * XDG_RUNTIME_DIR not), or (for lookups only) the place searched after the chosen
     * directory. */
    ABINDER_HOST_RUNTIME_DIR_SYSTEM = 4,
};

/* States of a directory that lookups search (ABinderHost_LookupDir). */
enum {
    ABINDER_HOST_DIR_USABLE = 0,
    /* Nothing at the path: no service has published there. */
    ABINDER_HOST_DIR_MISSING = 1,
    /* Unsafe or closed to this process: lookups do not search it. */
    ABINDER_HOST_DIR_REFUSED = 2,
};

typedef struct ABinderHost_LookupDir {
    const char* path;
    ABinderHost_RuntimeDirSource source;
    int32_t state;       /* ABINDER_HOST_DIR_* */
    const char* problem; /* for a refused directory, why, as one line; otherwise null */
} ABinderHost_LookupDir;

/* Called once per directory; what `dir` points to lasts for the call only. */
typedef void (*ABinderHost_LookupDirVisitor)(void* cookie, const ABinderHost_LookupDir* dir);

/*
 * Calls `visitor` for each directory that lookups (AServiceManager_checkService and the
 * others) search now, in their order, each checked as a lookup checks it. Nothing is created
 * and nothing printed, so a tool can say in its own words why a lookup will fail. Lookups
 * stop at a refused first directory; a refused later one is passed over.
 *
 * Returns STATUS_OK, or STATUS_UNEXPECTED_NULL for a null visitor (nothing is called).
 */
binder_status_t ABinderHost_visitLookupDirs(ABinderHost_LookupDirVisitor visitor, void* cookie);

/* States of a published instance (ABinderHost_Instance). */
enum {
    /* Its process accepts connections. */
    ABINDER_HOST_INSTANCE_ALIVE = 0,
    /* Its socket is left behind by a process that is gone. */
    ABINDER_HOST_INSTANCE_STALE = 1,
    /* Its socket is there but this process may not connect to it. */
    ABINDER_HOST_INSTANCE_UNREACHABLE = 2,
};

typedef struct ABinderHost_Instance {
    const char* name; /* the instance name, as given to AServiceManager_addService */
    int32_t pid;      /* of the serving process when alive; otherwise -1 */
    int32_t state;    /* ABINDER_HOST_INSTANCE_* */
} ABinderHost_Instance;

/* Called once per instance; what `instance` points to lasts for the call only. */
typedef void (*ABinderHost_InstanceVisitor)(void* cookie, const ABinderHost_Instance* instance);

/*
 * Calls `visitor` for each instance whose socket is in directory `dir`, in order of name.
 * An alive instance is one whose socket accepted a connection (closed again at once, which
 * its service takes as a client that left); its pid is what the kernel recorded for the
 * listening socket. A stopped service still counts as alive: its socket accepts. The
 * directory is not checked for safety; nothing is created or removed.
 *
 * Returns STATUS_OK; STATUS_UNEXPECTED_NULL for a null dir or visitor; STATUS_NAME_NOT_FOUND
 * when the directory does not exist; STATUS_PERMISSION_DENIED when it may not be read;
 * STATUS_UNKNOWN_ERROR when reading it failed otherwise. Nothing is called on failure.
 */
binder_status_t ABinderHost_listInstances(const char* dir, ABinderHost_InstanceVisitor visitor,
                                          void* cookie);

#ifdef __cplusplus
}
#endif

#endif /* BINDER_HOST_BINDER_HOST_H */
