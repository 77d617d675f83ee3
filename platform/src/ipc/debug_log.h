// The runtime's debug log: one line per event worth knowing when a peer misbehaves (why a
// connection was dropped, why a step failed). Off unless QUELT_BINDER_DEBUG is set to a
// non-empty value other than "0"; lines go to stderr, prefixed with "binder[<pid>]: ".
#pragma once

namespace binder_host::ipc {

bool debugLogEnabled();

// printf-style; does nothing while the log is off.
void debugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace binder_host::ipc
