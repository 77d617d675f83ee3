/*
 * Host-only: what a service on a Linux host calls for a clean exit. On a device the service
 * manager notices a service's death and forgets it; on a host the service manager is a
 * directory, and a service that exits leaves its socket and lock files there unless it
 * withdraws them first. A device's platform has no such header, so code meant for both
 * includes it under __has_include(<binder_host/binder_host_service.h>). The calls are in
 * libbinder_ndk's version node LIBBINDER_NDK_HOST.
 */
#ifndef BINDER_HOST_BINDER_HOST_SERVICE_H
#define BINDER_HOST_BINDER_HOST_SERVICE_H

#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Removes the socket and lock files of every instance this process published with
 * AServiceManager_addService, so that lookups stop finding them before the process is gone.
 * Meant for a service about to exit (on SIGTERM, say): its binders keep serving connections
 * already made, and an instance withdrawn cannot be published again by this process.
 * A later call removes only what was published since.
 *
 * Returns STATUS_OK when every file is gone (files already missing count as gone), or
 * STATUS_UNKNOWN_ERROR when one could not be removed; the reason is then on stderr, and the
 * other files were still removed.
 */
binder_status_t ABinderHost_withdrawServicesForExit(void);

#ifdef __cplusplus
}
#endif

#endif /* BINDER_HOST_BINDER_HOST_SERVICE_H */
