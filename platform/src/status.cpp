// Status objects: what an interface method answers.
#include <android/binder_status.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "binder_internal.h"

namespace {

// Every ok status reads the same and no status ever changes, so all of them are this one
// object: a call makes several, and none of them costs an allocation. AStatus_delete leaves
// it alone.
AStatus okStatus;

// Builds the status behind each of the AStatus_from functions. EX_NONE yields the shared okStatus
// and drops the other arguments; any other exception yields a heap object that the caller releases
// with AStatus_delete. Null means memory ran out, and the getters below read a null status as a
// failure, so a lost error can't pass for success.
AStatus* newStatus(binder_exception_t exception, int32_t serviceSpecific,
                   binder_status_t transactionStatus, const char* message) {
    if (exception == EX_NONE) return &okStatus;
    AStatus* status = new (std::nothrow) AStatus;
    if (status == nullptr) return nullptr;
    status->exception = exception;
    status->serviceSpecific = serviceSpecific;
    status->transactionStatus = transactionStatus;
    // An ok status carries nothing else, so that every ok status reads back the same.
    if (message != nullptr && exception != EX_NONE) {
        // The status keeps its own copy, so the caller's string may go away as soon as this
        // returns.
        status->message = strdup(message);
        if (status->message == nullptr) {
            // A status whose message can't be copied is given up whole: the caller gets null, not
            // an error with its text missing.
            delete status;
            return nullptr;
        }
    }
    return status;
}

// The names are string literals, so nobody frees them. A number outside the list is not rejected:
// AStatus_getDescription prints the value beside the name, so it can still be read there.
const char* exceptionName(binder_exception_t exception) {
    switch (exception) {
        case EX_NONE:
            return "EX_NONE";
        case EX_SECURITY:
            return "EX_SECURITY";
        case EX_BAD_PARCELABLE:
            return "EX_BAD_PARCELABLE";
        case EX_ILLEGAL_ARGUMENT:
            return "EX_ILLEGAL_ARGUMENT";
        case EX_NULL_POINTER:
            return "EX_NULL_POINTER";
        case EX_ILLEGAL_STATE:
            return "EX_ILLEGAL_STATE";
        case EX_NETWORK_MAIN_THREAD:
            return "EX_NETWORK_MAIN_THREAD";
        case EX_UNSUPPORTED_OPERATION:
            return "EX_UNSUPPORTED_OPERATION";
        case EX_SERVICE_SPECIFIC:
            return "EX_SERVICE_SPECIFIC";
        case EX_PARCELABLE:
            return "EX_PARCELABLE";
        case EX_TRANSACTION_FAILED:
            return "EX_TRANSACTION_FAILED";
        default:
            return "unknown exception";
    }
}

const char* statusName(binder_status_t status) {
    switch (status) {
        case STATUS_OK:
            return "STATUS_OK";
        case STATUS_UNKNOWN_ERROR:
            return "STATUS_UNKNOWN_ERROR";
        case STATUS_NO_MEMORY:
            return "STATUS_NO_MEMORY";
        case STATUS_INVALID_OPERATION:
            return "STATUS_INVALID_OPERATION";
        case STATUS_BAD_VALUE:
            return "STATUS_BAD_VALUE";
        case STATUS_BAD_TYPE:
            return "STATUS_BAD_TYPE";
        case STATUS_NAME_NOT_FOUND:
            return "STATUS_NAME_NOT_FOUND";
        case STATUS_PERMISSION_DENIED:
            return "STATUS_PERMISSION_DENIED";
        case STATUS_NO_INIT:
            return "STATUS_NO_INIT";
        case STATUS_ALREADY_EXISTS:
            return "STATUS_ALREADY_EXISTS";
        case STATUS_DEAD_OBJECT:
            return "STATUS_DEAD_OBJECT";
        case STATUS_FAILED_TRANSACTION:
            return "STATUS_FAILED_TRANSACTION";
        case STATUS_BAD_INDEX:
            return "STATUS_BAD_INDEX";
        case STATUS_NOT_ENOUGH_DATA:
            return "STATUS_NOT_ENOUGH_DATA";
        case STATUS_WOULD_BLOCK:
            return "STATUS_WOULD_BLOCK";
        case STATUS_TIMED_OUT:
            return "STATUS_TIMED_OUT";
        case STATUS_UNKNOWN_TRANSACTION:
            return "STATUS_UNKNOWN_TRANSACTION";
        case STATUS_FDS_NOT_ALLOWED:
            return "STATUS_FDS_NOT_ALLOWED";
        case STATUS_UNEXPECTED_NULL:
            return "STATUS_UNEXPECTED_NULL";
        default:
            return "unknown status";
    }
}

}  // namespace

extern "C" {

AStatus* AStatus_newOk(void) {
    return newStatus(EX_NONE, 0, STATUS_OK, nullptr);
}

AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
    return AStatus_fromExceptionCodeWithMessage(exception, nullptr);
}

// With EX_NONE the message is ignored and the shared ok status comes back.
AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
    // A transaction failure without a code of its own still has to read as a failure.
    binder_status_t transactionStatus =
        exception == EX_TRANSACTION_FAILED ? STATUS_FAILED_TRANSACTION : STATUS_OK;
    return newStatus(exception, 0, transactionStatus, message);
}

// The exception, not the number, makes this a failure: an error of 0 still gives a status that is
// not ok.
AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific) {
    return newStatus(EX_SERVICE_SPECIFIC, serviceSpecific, STATUS_OK, nullptr);
}

AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message) {
    return newStatus(EX_SERVICE_SPECIFIC, serviceSpecific, STATUS_OK, message);
}

AStatus* AStatus_fromStatus(binder_status_t status) {
    // Without this test, STATUS_OK would be wrapped in EX_TRANSACTION_FAILED: AStatus_isOk would
    // say false while AStatus_getStatus answered STATUS_OK.
    if (status == STATUS_OK) return AStatus_newOk();
    return newStatus(EX_TRANSACTION_FAILED, 0, status, nullptr);
}

bool AStatus_isOk(const AStatus* status) {
    return status != nullptr && status->exception == EX_NONE;
}

// A null status answers EX_NULL_POINTER, never EX_NONE, which agrees with AStatus_isOk.
binder_exception_t AStatus_getExceptionCode(const AStatus* status) {
    return status != nullptr ? status->exception : EX_NULL_POINTER;
}

// 0 is also the answer for null and for other kinds of exception, so check the exception code
// before relying on it.
int32_t AStatus_getServiceSpecificError(const AStatus* status) {
    if (status == nullptr || status->exception != EX_SERVICE_SPECIFIC) return 0;
    return status->serviceSpecific;
}

// STATUS_OK here does not mean success: a status made with EX_ILLEGAL_STATE also answers
// STATUS_OK, since its failure lies in the exception. Only AStatus_isOk tells the two apart.
binder_status_t AStatus_getStatus(const AStatus* status) {
    if (status == nullptr) return STATUS_UNEXPECTED_NULL;
    if (status->exception != EX_TRANSACTION_FAILED) return STATUS_OK;
    return status->transactionStatus;
}

// Never null. The text belongs to the status and goes with it in AStatus_delete, so the caller
// must neither free it nor keep it longer.
const char* AStatus_getMessage(const AStatus* status) {
    if (status == nullptr || status->message == nullptr) return "";
    return status->message;
}

// Returns malloc'd text for AStatus_deleteDescription, or null when memory runs out.
// AStatus_fromServiceSpecificError(7) reads "EX_SERVICE_SPECIFIC (-8), service-specific error 7,
// transaction status STATUS_OK (0), message ''".
const char* AStatus_getDescription(const AStatus* status) {
    // Copied rather than returned as a literal, because AStatus_deleteDescription frees whatever
    // it is given.
    if (status == nullptr) return strdup("null status");
    const char* message = AStatus_getMessage(status);
    const binder_status_t transactionStatus = AStatus_getStatus(status);
#define DESCRIPTION_FORMAT                                                                  \
    "%s (%" PRId32 "), service-specific error %" PRId32 ", transaction status %s (%" PRId32 \
    "), message '%s'"
    // The first pass writes nothing and only measures. Both passes must have the same format and
    // arguments, or the buffer would not fit the text; the + 1 below is for the terminating zero,
    // which snprintf leaves out of its count.
    int length = snprintf(nullptr, 0, DESCRIPTION_FORMAT, exceptionName(status->exception),
                          status->exception, AStatus_getServiceSpecificError(status),
                          statusName(transactionStatus), transactionStatus, message);
    if (length < 0) return nullptr;
    char* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) return nullptr;
    snprintf(text, static_cast<size_t>(length) + 1, DESCRIPTION_FORMAT,
             exceptionName(status->exception), status->exception,
             AStatus_getServiceSpecificError(status), statusName(transactionStatus),
             transactionStatus, message);
#undef DESCRIPTION_FORMAT
    return text;
}

void AStatus_deleteDescription(const char* description) {
    free(const_cast<char*>(description));
}

void AStatus_delete(AStatus* status) {
    // okStatus is a static object handed out to many callers, so deleting it would be undefined
    // behaviour and would break every other holder.
    if (status == nullptr || status == &okStatus) return;
    // The message came from strdup, hence free, and it has to go first, while the status that
    // points to it still exists.
    free(status->message);
    delete status;
}

}  // extern "C"
