/* The process's pool of threads that serve incoming transactions. */
#ifndef ANDROID_BINDER_PROCESS_H
#define ANDROID_BINDER_PROCESS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Sets how many threads the pool may start besides threads that join it. True on success;
 * false once the pool has started.
 */
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);

/* Starts the pool's threads. Calling it again does nothing. */
void ABinderProcess_startThreadPool(void);

/* Makes the calling thread serve transactions too. Does not return. */
void ABinderProcess_joinThreadPool(void);

/* True once ABinderProcess_startThreadPool has run. */
bool ABinderProcess_isThreadPoolStarted(void);

#ifdef __cplusplus
}
#endif

#endif /* ANDROID_BINDER_PROCESS_H */
