/*
 * Binder objects, classes and transactions.
 *
 * A binder is reference counted: AIBinder_new and every call documented as giving "a new
 * strong reference" hand one strong reference to the caller, which AIBinder_decStrong gives
 * back. A local binder lives in this process and carries the user data its class's onCreate
 * returned; a remote binder stands for a binder in another process.
 */
#ifndef ANDROID_BINDER_IBINDER_H
#define ANDROID_BINDER_IBINDER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

enum {
    /* The caller does not wait: the transaction returns once sent and gives no reply. */
    FLAG_ONEWAY = 0x01,
    /* Clear the transaction buffers once used. */
    FLAG_CLEAR_BUF = 0x20,
    /* Set on every transaction of a vendor interface. */
    FLAG_PRIVATE_VENDOR = 0x10000000,
};

#define FIRST_CALL_TRANSACTION 0x00000001
#define LAST_CALL_TRANSACTION 0x00ffffff

typedef struct AIBinder AIBinder;
typedef struct AIBinder_Weak AIBinder_Weak;
typedef struct AIBinder_Class AIBinder_Class;
typedef struct AIBinder_DeathRecipient AIBinder_DeathRecipient;

typedef void* (*AIBinder_Class_onCreate)(void* args);
typedef void (*AIBinder_Class_onDestroy)(void* userData);
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder* binder, transaction_code_t code,
                                                     const AParcel* in, AParcel* out);

/*
 * Writes the binder's state to `fd` for AIBinder_dump; `args` (numArgs entries) lives for the
 * call only. What it returns is the dump's status.
 *
 * From AIBinder_dump in the same process, `fd` is the caller's own descriptor. For a dump
 * asked from another process, `fd` is a descriptor of the runtime's own (a pipe) whose bytes
 * the runtime carries on to the descriptor the caller sent, and the callback may assume:
 *  - write(), dprintf() and the like work on it, and may block while the caller reads slowly;
 *  - once 10 s have passed since the dump began, or once the caller has gone or its
 *    descriptor takes no more, writes fail with EPIPE; SIGPIPE is never delivered for them;
 *  - the dump ends only when the callback returns, so it should stop at the first failed
 *    write and return;
 *  - the runtime closes `fd` as soon as the callback returns, then delivers what is still in
 *    the pipe and answers the caller. The callback must not close it nor keep it (or a copy)
 *    for later: the number may belong to something else by then, and bytes written to a copy
 *    are not delivered.
 * One such dump runs in a process at a time; one asked meanwhile is refused, not queued.
 */
typedef binder_status_t (*AIBinder_onDump)(AIBinder* binder, int fd, const char** args,
                                           uint32_t numArgs);

typedef binder_status_t (*AIBinder_handleShellCommand)(AIBinder* binder, int in, int out, int err,
                                                       const char** argv, uint32_t argc);
typedef void (*AIBinder_DeathRecipient_onBinderDied)(void* cookie);

/*
 * Defines a class. Classes live for the rest of the process and are never released. The
 * descriptor is copied. Returns null for a null descriptor or onTransact, or on no memory.
 * onCreate and onDestroy may be null.
 */
AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact);

/*
 * Sets the callback behind AIBinder_dump on this class's local binders (null: none). See
 * AIBinder_onDump for the descriptor it is given when the dump comes from another process.
 */
void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump);

/* Sets the callback for shell commands on this class's local binders (null: none). */
void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand);

/*
 * Stores the table naming the method of each transaction code: entry i names code
 * FIRST_CALL_TRANSACTION + i. The table is not copied and must live as long as the class.
 */
void AIBinder_Class_setTransactionCodeToFunctionNameMap(AIBinder_Class* clazz,
                                                        const char** transactionCodeToFunctionMap,
                                                        size_t length);

/* The method name of a code from the stored table, or null when it has none. */
const char* AIBinder_Class_getFunctionName(AIBinder_Class* clazz, transaction_code_t code);

/* The class's descriptor; valid for the life of the process. */
const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz);

/*
 * A new local binder of `clazz` with one strong reference owned by the caller; its user data
 * is onCreate(args) (args itself without onCreate). Null for a null class or on no memory.
 */
AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args);

/* True for a binder that stands for one in another process; false for a local or null one. */
bool AIBinder_isRemote(const AIBinder* binder);

/* False once a remote binder's process is gone; true for a local binder, false for null. */
bool AIBinder_isAlive(const AIBinder* binder);

/*
 * Checks that the binder answers. STATUS_OK; STATUS_UNEXPECTED_NULL for null;
 * STATUS_DEAD_OBJECT when its process is gone; another transaction error, as from
 * AIBinder_transact, when a remote one cannot be asked.
 */
binder_status_t AIBinder_ping(AIBinder* binder);

/*
 * Has the binder write its state to `fd` through its class's dump callback. STATUS_OK (also
 * when there is no callback), the callback's status (from another process, a positive one
 * becomes STATUS_UNKNOWN_ERROR), STATUS_UNEXPECTED_NULL for a null binder or for null `args`
 * with a nonzero count (or a null entry, for a remote one); for a remote one also
 * STATUS_BAD_VALUE for a negative `fd`, STATUS_FAILED_TRANSACTION for arguments too many or
 * too long to send, STATUS_WOULD_BLOCK while another dump runs in the binder's process, or
 * another transaction error. `fd` stays the caller's. A remote binder's output is relayed to
 * `fd` for at most 10 s, and no further once `fd` fails a write; `fd` is never made
 * non-blocking. The call returns after the relayed output has been written to `fd`.
 */
binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs);

/*
 * Asks for recipient's callback with `cookie` once when the remote binder's process goes.
 * STATUS_OK; STATUS_UNEXPECTED_NULL for a null binder or recipient; STATUS_INVALID_OPERATION
 * for a local binder; STATUS_DEAD_OBJECT when it is gone already. Neither binder nor
 * recipient is owned by the link.
 */
binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie);

/*
 * Removes one link made with the same recipient and cookie. STATUS_OK; STATUS_NAME_NOT_FOUND
 * when there is none (also once the recipient has been called, and for a local binder);
 * STATUS_UNEXPECTED_NULL for a null binder or recipient.
 */
binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie);

/* The caller's credentials while a transaction is being served; else this process's own. */
uid_t AIBinder_getCallingUid(void);
pid_t AIBinder_getCallingPid(void);

/* Takes one more strong reference. Accepts null. */
void AIBinder_incStrong(AIBinder* binder);

/* Gives back one strong reference; the last one destroys the binder. Accepts null. */
void AIBinder_decStrong(AIBinder* binder);

/* The number of strong references, or -1 for null. For debugging only. */
int32_t AIBinder_debugGetRefCount(AIBinder* binder);

/*
 * Makes `clazz` the binder's class if it can serve as it. True when the binder was made with,
 * or is already associated with, this very class object, or is a remote binder whose
 * descriptor equals the class's (asked once); false for null, for a binder of another class
 * object (even with an equal descriptor) and for a remote binder of another descriptor.
 */
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz);

/* The class the binder was made with or associated with; null if none or for null. */
const AIBinder_Class* AIBinder_getClass(AIBinder* binder);

/* The user data of a local binder; null for a remote or null binder. */
void* AIBinder_getUserData(AIBinder* binder);

/*
 * Creates the request parcel for a transaction on `binder`, beginning with its class's
 * interface header. On STATUS_OK *in is a new parcel owned by the caller (a parcel that
 * was in *in is not released). STATUS_UNEXPECTED_NULL for a null binder or `in`;
 * STATUS_INVALID_OPERATION when the binder has no class; STATUS_BAD_VALUE when the class's
 * descriptor is not UTF-8; STATUS_NO_MEMORY. *in is untouched on failure.
 */
binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in);

/*
 * Sends a transaction. *in is consumed on every path, failures included, and set to null.
 * On STATUS_OK without FLAG_ONEWAY *out is the reply, owned by the caller, at position 0;
 * on failure and with FLAG_ONEWAY *out is null. STATUS_UNEXPECTED_NULL for a null binder,
 * `in`, *in or `out`; STATUS_BAD_VALUE for unknown flag bits; STATUS_UNKNOWN_TRANSACTION for
 * a code neither in the call range nor reserved by the runtime; STATUS_BAD_TYPE when the
 * request's interface header is missing or names another interface; STATUS_DEAD_OBJECT when
 * a remote binder's process is gone; for a remote binder, STATUS_FAILED_TRANSACTION when the
 * request or its reply is larger than one transaction may be (1 MiB) and
 * STATUS_INVALID_OPERATION when either holds binder references (neither is sent then);
 * STATUS_NO_MEMORY; else the receiver's status (STATUS_UNKNOWN_ERROR for a positive one from
 * another process, which is no failure code). On a local binder the call
 * runs on the caller's thread. Of the codes the runtime reserves, dumps and shell commands
 * need file descriptors, which a parcel does not carry: on a local binder they give
 * STATUS_INVALID_OPERATION (use AIBinder_dump).
 */
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags);

/* A new weak reference to the binder, owned by the caller; null for null or on no memory. */
AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder);

/* Releases a weak reference. Accepts null. */
void AIBinder_Weak_delete(AIBinder_Weak* weakBinder);

/* A new strong reference to the binder, or null once it is gone (or for null). */
AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder);

/* A new recipient owned by the caller; null for a null callback or on no memory. */
AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(
    AIBinder_DeathRecipient_onBinderDied onBinderDied);

/*
 * Releases a recipient, unlinking it from every binder. Waits for calls of its callback in
 * progress on other threads: once it returns, the callback does not run again (a recipient
 * deleted from inside its own callback returns at once). Accepts null.
 */
void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient);

#ifdef __cplusplus
}
#endif

#endif /* ANDROID_BINDER_IBINDER_H */
