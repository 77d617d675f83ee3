/*
 * Status codes and status objects of the binder runtime.
 *
 * A binder_status_t is the outcome of a transaction or parcel operation as such (0 is
 * success, failures are negative). An AStatus is what an interface method answers: an
 * exception code, a service-specific code for EX_SERVICE_SPECIFIC, a transaction status for
 * EX_TRANSACTION_FAILED, and an optional message.
 */
#ifndef ANDROID_BINDER_STATUS_H
#define ANDROID_BINDER_STATUS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t binder_status_t;
typedef int32_t binder_exception_t;

enum {
    STATUS_OK = 0,
    STATUS_UNKNOWN_ERROR = (-2147483647 - 1),
    STATUS_NO_MEMORY = -12,
    STATUS_INVALID_OPERATION = -38,
    STATUS_BAD_VALUE = -22,
    STATUS_BAD_TYPE = (-2147483647 - 1) + 1,
    STATUS_NAME_NOT_FOUND = -2,
    STATUS_PERMISSION_DENIED = -1,
    STATUS_NO_INIT = -19,
    STATUS_ALREADY_EXISTS = -17,
    STATUS_DEAD_OBJECT = -32,
    STATUS_FAILED_TRANSACTION = (-2147483647 - 1) + 2,
    STATUS_BAD_INDEX = -75,
    STATUS_NOT_ENOUGH_DATA = -61,
    STATUS_WOULD_BLOCK = -11,
    STATUS_TIMED_OUT = -110,
    STATUS_UNKNOWN_TRANSACTION = -74,
    STATUS_FDS_NOT_ALLOWED = (-2147483647 - 1) + 7,
    STATUS_UNEXPECTED_NULL = (-2147483647 - 1) + 8,
};

enum {
    EX_NONE = 0,
    EX_SECURITY = -1,
    EX_BAD_PARCELABLE = -2,
    EX_ILLEGAL_ARGUMENT = -3,
    EX_NULL_POINTER = -4,
    EX_ILLEGAL_STATE = -5,
    EX_NETWORK_MAIN_THREAD = -6,
    EX_UNSUPPORTED_OPERATION = -7,
    EX_SERVICE_SPECIFIC = -8,
    EX_PARCELABLE = -9,
    EX_TRANSACTION_FAILED = -129,
};

typedef struct AStatus AStatus;

/*
 * Constructors. Each returns a status owned by the caller (release it with
 * AStatus_delete), or null only when memory is exhausted. A message is copied; a null
 * message is the same as no message. Statuses are immutable, so every ok status without a
 * message may be one shared object; releasing it is still the caller's duty and harmless.
 */

/* An ok status. */
AStatus* AStatus_newOk(void);

/*
 * A status with the given exception code (EX_NONE gives an ok status; EX_TRANSACTION_FAILED
 * carries STATUS_FAILED_TRANSACTION as its transaction status).
 */
AStatus* AStatus_fromExceptionCode(binder_exception_t exception);

/* As AStatus_fromExceptionCode, with a message. */
AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message);

/* EX_SERVICE_SPECIFIC carrying serviceSpecific. */
AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific);

/* As AStatus_fromServiceSpecificError, with a message. */
AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message);

/*
 * STATUS_OK gives an ok status; any other code gives EX_TRANSACTION_FAILED carrying that
 * code as its transaction status.
 */
AStatus* AStatus_fromStatus(binder_status_t status);

/*
 * Accessors. `status` must not be null. The message pointer stays valid as long as the
 * status does; it is "" when there is no message.
 */
bool AStatus_isOk(const AStatus* status);
binder_exception_t AStatus_getExceptionCode(const AStatus* status);
/* The service-specific code, or 0 unless the exception is EX_SERVICE_SPECIFIC. */
int32_t AStatus_getServiceSpecificError(const AStatus* status);
/* The transaction status, or STATUS_OK unless the exception is EX_TRANSACTION_FAILED. */
binder_status_t AStatus_getStatus(const AStatus* status);
const char* AStatus_getMessage(const AStatus* status);

/*
 * A readable text of every field of the status. The caller owns the text and releases it
 * with AStatus_deleteDescription; null only when memory is exhausted.
 */
const char* AStatus_getDescription(const AStatus* status);

/* Releases a text from AStatus_getDescription. Accepts null. */
void AStatus_deleteDescription(const char* description);

/* Releases a status. Accepts null. */
void AStatus_delete(AStatus* status);

#ifdef __cplusplus
}
#endif

#endif /* ANDROID_BINDER_STATUS_H */
