/* Every C header of the runtime, compiled as strict C11. */
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>
#include <binder_host/binder_host.h>

/* Each header again: the include guards must hold. */
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>
#include <binder_host/binder_host.h>

/* The callback types must take plain C functions. */
static bool allocate(void* stringData, int32_t length, char** buffer) {
    (void)stringData;
    (void)length;
    (void)buffer;
    /* False refuses the allocation, which agrees with leaving buffer unset. */
    return false;
}

static binder_status_t transact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                AParcel* out) {
    (void)binder;
    (void)code;
    (void)in;
    (void)out;
    return STATUS_OK;
}

/* The separate declaration gives the external function a prototype, which builds that warn about
   missing prototypes ask for. */
void wrappers_c_header_check(void);
void wrappers_c_header_check(void) {
    /* The assignments are the check itself: if a callback type and the function's signature
       differ, the compiler reports it here. */
    AParcel_stringAllocator allocator = allocate;
    AIBinder_Class_onTransact onTransact = transact;
    /* The constants must also be usable as initialisers of the C typedefs. The casts to void below
       keep the unused locals from raising warnings. */
    binder_status_t unexpectedNull = STATUS_UNEXPECTED_NULL;
    binder_exception_t exception = EX_TRANSACTION_FAILED;
    binder_flags_t flags = FLAG_PRIVATE_VENDOR | FLAG_ONEWAY;
    transaction_code_t last = LAST_CALL_TRANSACTION;
    (void)allocator;
    (void)onTransact;
    (void)unexpectedNull;
    (void)exception;
    (void)flags;
    (void)last;
}
