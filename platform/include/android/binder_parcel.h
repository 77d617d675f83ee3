/*
 * Parcels: growable byte containers that carry a transaction's request or reply.
 *
 * Values are written and read at the current position, which moves past what was written or
 * read. Every read that fails leaves the position and the out-parameter untouched. Writing
 * inside the data overwrites it; writing past the end zero-fills the gap. A null parcel or
 * out-parameter gives STATUS_UNEXPECTED_NULL from every call that returns a status.
 */
#ifndef ANDROID_BINDER_PARCEL_H
#define ANDROID_BINDER_PARCEL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AIBinder AIBinder;
typedef struct AParcel AParcel;

/*
 * Asked by AParcel_readString for a buffer of `length` bytes (the string's length including
 * its terminator; -1 for a null string). Answers true and sets *buffer to writable storage
 * of that size, or answers false to refuse, in which case the read fails.
 */
typedef bool (*AParcel_stringAllocator)(void* stringData, int32_t length, char** buffer);

/* Releases a parcel and every binder reference it holds. Accepts null. */
void AParcel_delete(AParcel* parcel);

/*
 * Moves the position. STATUS_OK on success; STATUS_BAD_VALUE for a negative position.
 * A position past the end is allowed: reads there fail with STATUS_NOT_ENOUGH_DATA.
 */
binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position);

/* The current position in bytes (0 for null). */
int32_t AParcel_getDataPosition(const AParcel* parcel);

/*
 * Writes a strong binder reference (null is allowed and reads back as null). The parcel
 * takes a strong reference of its own, held until the parcel is reset or deleted; the
 * caller's reference is untouched. STATUS_OK, or STATUS_NO_MEMORY.
 */
binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder);

/*
 * Reads a strong binder reference. On STATUS_OK *binder holds a new strong reference owned
 * by the caller, or null. STATUS_NOT_ENOUGH_DATA at the end of the data; STATUS_BAD_VALUE
 * when the bytes there are not a binder this parcel holds. *binder is untouched on failure.
 */
binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder);

/*
 * Writes the status header of a reply. STATUS_OK once written. A status that carries a
 * transaction error (EX_TRANSACTION_FAILED) is not written at all: its transaction status is
 * returned instead (STATUS_UNKNOWN_ERROR if it carries STATUS_OK), so that the transaction
 * itself fails with it. Bytes of the message that are not UTF-8 are written as '?'.
 * STATUS_NO_MEMORY when the parcel cannot grow; nothing is written on failure.
 */
binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status);

/*
 * Reads a status header. On STATUS_OK *status is a new status owned by the caller.
 * STATUS_NOT_ENOUGH_DATA for truncated data, STATUS_BAD_VALUE for a malformed header;
 * *status is untouched on failure.
 */
binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status);

/*
 * Writes `length` bytes of UTF-8 text (no terminator needed in `string`); length -1 writes a
 * null string. STATUS_OK; STATUS_BAD_VALUE for invalid UTF-8 or a length below -1;
 * STATUS_UNEXPECTED_NULL for a null `string` with a length other than -1; STATUS_NO_MEMORY
 * when the parcel cannot grow. Nothing is written on failure.
 */
binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length);

/*
 * Reads a string: asks `allocator` for its length plus one (-1 for a null string) and
 * copies the bytes and a terminator into the buffer it gives. STATUS_OK;
 * STATUS_NOT_ENOUGH_DATA for truncated data; STATUS_BAD_VALUE for a malformed string;
 * STATUS_UNEXPECTED_NULL when the allocator refuses a null string, STATUS_NO_MEMORY when it
 * refuses another. The position is untouched on failure.
 */
binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator);

/*
 * Fixed-size values, little-endian. Writes: STATUS_OK, or STATUS_NO_MEMORY (also when the
 * parcel would outgrow INT32_MAX bytes).
 */
binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value);
binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value);

/* Reads: STATUS_OK, or STATUS_NOT_ENOUGH_DATA with *value untouched. */
binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value);
binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value);

/* A new empty parcel owned by the caller (release with AParcel_delete); null on no memory. */
AParcel* AParcel_create(void);

/* The number of bytes of data in the parcel (0 for null). */
int32_t AParcel_getDataSize(const AParcel* parcel);

/*
 * Empties the parcel: no data, position 0, its binder references released. STATUS_OK, or
 * STATUS_UNEXPECTED_NULL for a null parcel.
 */
binder_status_t AParcel_reset(AParcel* parcel);

/*
 * Copies `len` bytes of the parcel's data from `start` into `buffer`. STATUS_OK;
 * STATUS_BAD_VALUE when the range is not inside the data; STATUS_INVALID_OPERATION when the
 * parcel holds binder references, which have no meaning as bytes.
 */
binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer, size_t start, size_t len);

/*
 * Appends `len` bytes from `buffer` as data at the current position and moves past them.
 * STATUS_OK; STATUS_BAD_VALUE when the parcel would outgrow INT32_MAX bytes;
 * STATUS_NO_MEMORY. Bytes never become binder references.
 */
binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* ANDROID_BINDER_PARCEL_H */
