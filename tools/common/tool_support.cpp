/*
 * Turns instance names into service names, status codes into text and a failed lookup into a hint
 * about the runtime directory, and prints the version line. The functions share no state and do
 * not call one another. Descriptor and version come from the generated interface class.
 */
#include "tool_support.h"

#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <android/binder_auto_utils.h>
#include <binder_host/binder_host.h>

#include <cstdlib>

namespace quelt::tools {

using aidl::vendor::quelt::hardware::touch::IQueltTouch;

// The interface name is spelled out here, so this text must change together with the rule in
// serviceName.
const char* const kInstanceHelp =
    "NAME is an instance of vendor.quelt.hardware.touch.IQueltTouch: a bare name such as\n"
    "'default' or 'a/b' stands for vendor.quelt.hardware.touch.IQueltTouch/NAME, and a\n"
    "name that already starts with 'vendor.quelt.hardware.touch.IQueltTouch/' is used\n"
    "as it is.\n";

std::string serviceName(const std::string& instance) {
    const std::string prefix = std::string(IQueltTouch::descriptor) + "/";
    // An instance shorter than the prefix simply compares unequal. "a/b" therefore gets the
    // prefix, while a full name is returned unchanged and not prefixed twice.
    if (instance.compare(0, prefix.size(), prefix) == 0) return instance;
    return prefix + instance;
}

std::string describeException(binder_exception_t exception) {
    return ndk::ScopedAStatus::fromExceptionCode(exception).getDescription();
}

std::string describeStatus(binder_status_t status) {
    return ndk::ScopedAStatus::fromStatus(status).getDescription();
}

std::string notPublished(const std::string& name) {
    ABinderHost_RuntimeDirSource source = ABINDER_HOST_RUNTIME_DIR_FALLBACK;
    char* dir = ABinderHost_getRuntimeDir(&source);
    if (dir == nullptr) return name + " is not published";
    // Stands for the remaining source, the variable itself; the two branches below replace it.
    const char* rule = "QUELT_BINDER_DIR";
    if (source == ABINDER_HOST_RUNTIME_DIR_FROM_XDG) {
        rule = "XDG_RUNTIME_DIR, as QUELT_BINDER_DIR is not set";
    } else if (source == ABINDER_HOST_RUNTIME_DIR_FALLBACK) {
        rule = "the fallback, as neither QUELT_BINDER_DIR nor XDG_RUNTIME_DIR is set";
    }
    std::string text = name + " is not published in " + dir + " (chosen by " + rule +
                       "); the service and its clients must see the same runtime directory";
    // The caller owns the returned directory string. It is freed only after text has copied it.
    std::free(dir);
    return text;
}

void printVersion(const char* tool, std::FILE* out) {
    std::fprintf(out, "%s %s (%s version %d)\n", tool, QUELT_PROJECT_VERSION,
                 IQueltTouch::descriptor, static_cast<int>(IQueltTouch::version));
}

}  // namespace quelt::tools
