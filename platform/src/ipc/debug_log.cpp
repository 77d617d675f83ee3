#include "ipc/debug_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace binder_host::ipc {

bool debugLogEnabled() {
    // Read once: the environment is not the runtime's to watch for changes.
    static const bool enabled = [] {
        const char* value = getenv("QUELT_BINDER_DEBUG");
        return value != nullptr && value[0] != '\0' && strcmp(value, "0") != 0;
    }();
    return enabled;
}

void debugLog(const char* format, ...) {
    if (!debugLogEnabled()) return;
    char line[512];
    int at = snprintf(line, sizeof line, "binder[%d]: ", static_cast<int>(getpid()));
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line + at, sizeof line - static_cast<size_t>(at) - 1, format, args);
    va_end(args);
    if (n > 0)
        at +=
            n < static_cast<int>(sizeof line) - at - 1 ? n : static_cast<int>(sizeof line) - at - 2;
    line[at++] = '\n';
    // One write per line, so that lines of several threads do not interleave.
    ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(at));
    (void)ignored;
}

}  // namespace binder_host::ipc
