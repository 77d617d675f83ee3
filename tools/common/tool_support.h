// What quelt-touch and quelt-touch-service say and accept the same way: instance names,
// status text, where the runtime looks for services, and the version line.
#pragma once

#include <android/binder_status.h>

#include <binder_host/binder_host.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quelt::tools {

// The full service name for --instance NAME. A bare name is an instance of the touch
// interface, "<descriptor>/NAME"; a name that already starts with "<descriptor>/" is taken
// whole, so passing either form to both tools means the same service. Anything else, '/'
// included, is a bare name.
std::string serviceName(const std::string& instance);

// The one-paragraph rule above as it appears in both tools' help.
extern const char* const kInstanceHelp;

// A status as the client prints a failed call: its exception and transaction status by name
// and number, with the service-specific error and message.
std::string describeException(binder_exception_t exception);
std::string describeStatus(binder_status_t status);

// A directory that lookups search, as ABinderHost_visitLookupDirs tells it.
struct LookupDir {
    std::string path;
    ABinderHost_RuntimeDirSource source;
    int32_t state;        // ABINDER_HOST_DIR_*
    std::string problem;  // why it is refused; empty otherwise
};

// The directories that lookups search now, in order.
std::vector<LookupDir> lookupDirs();

// "<name> is not published in DIR (chosen by RULE)", the system directory searched after it,
// and a hint that the service and its clients must see the same runtime directory.
std::string notPublished(const std::string& name);

// Prints "<tool> <project version> (<descriptor> version 2)".
void printVersion(const char* tool, std::FILE* out);

}  // namespace quelt::tools
