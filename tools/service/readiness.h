// Telling a service manager how the service stands, by the notification protocol of
// Type=notify units: one datagram of "KEY=VALUE" lines to the socket named by NOTIFY_SOCKET.
#pragma once

#include <string>

namespace quelt::tools {

enum class NotifyResult {
    kSent,
    kNoManager,   // NOTIFY_SOCKET is not set: nobody asked to be told
    kBadAddress,  // neither an absolute path nor an abstract name ('@...'), or too long
    kSendFailed,  // the socket could not be made or the datagram not sent; errno tells why
};

// Sends `state` (e.g. "READY=1") to the manager named by NOTIFY_SOCKET. The variable is read
// on every call and left in place, so READY and STOPPING go to the same manager.
NotifyResult notifyServiceManager(const std::string& state);

// One line for a result that is not kSent or kNoManager, for stderr.
std::string describeNotifyFailure(NotifyResult result, int sysErrno);

}  // namespace quelt::tools
