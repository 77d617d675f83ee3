/* Stability marks of binders. */
#ifndef ANDROID_BINDER_STABILITY_H
#define ANDROID_BINDER_STABILITY_H

#include <android/binder_ibinder.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Marks a local binder as part of the stable vendor interface, so that it may cross the
 * system/vendor boundary. Null and remote binders are left alone.
 */
void AIBinder_markVintfStability(AIBinder* binder);

#ifdef __cplusplus
}
#endif

#endif /* ANDROID_BINDER_STABILITY_H */
