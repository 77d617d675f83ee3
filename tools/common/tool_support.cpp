/*
 * Builds the service name and the messages that the tools share. Lookup data flows one way: the
 * runtime's visitor fills a vector in lookupDirs, and notPublished turns that vector into one
 * sentence, with ruleText wording how the first directory was chosen. No results are kept between
 * calls, so each notPublished asks the runtime afresh.
 */
#include "tool_support.h"

#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <android/binder_auto_utils.h>
#include <binder_host/binder_host.h>

namespace quelt::tools {

using aidl::vendor::quelt::hardware::touch::IQueltTouch;

const char* const kInstanceHelp =
    "NAME is an instance of vendor.quelt.hardware.touch.IQueltTouch: a bare name such as\n"
    "'default' or 'a/b' stands for vendor.quelt.hardware.touch.IQueltTouch/NAME, and a\n"
    "name that already starts with 'vendor.quelt.hardware.touch.IQueltTouch/' is used\n"
    "as it is.\n";

std::string serviceName(const std::string& instance) {
    // The slash belongs to the prefix, so the descriptor alone, or a longer word that merely
    // begins with it, still counts as a bare name.
    const std::string prefix = std::string(IQueltTouch::descriptor) + "/";
    // compare stops at the end of a shorter string, so 'a/b' is just unequal and becomes
    // '<descriptor>/a/b'.
    if (instance.compare(0, prefix.size(), prefix) == 0) return instance;
    return prefix + instance;
}

std::string describeException(binder_exception_t exception) {
    return ndk::ScopedAStatus::fromExceptionCode(exception).getDescription();
}

std::string describeStatus(binder_status_t status) {
    return ndk::ScopedAStatus::fromStatus(status).getDescription();
}

namespace {

const char* ruleText(ABinderHost_RuntimeDirSource source) {
    switch (source) {
        case ABINDER_HOST_RUNTIME_DIR_FROM_VARIABLE:
            return "QUELT_BINDER_DIR";
        case ABINDER_HOST_RUNTIME_DIR_FROM_XDG:
            return "XDG_RUNTIME_DIR, as QUELT_BINDER_DIR is not set";
        case ABINDER_HOST_RUNTIME_DIR_FROM_UNIT:
            return "RUNTIME_DIRECTORY, as QUELT_BINDER_DIR is not set";
        case ABINDER_HOST_RUNTIME_DIR_SYSTEM:
            return "the rule for root and system units, as QUELT_BINDER_DIR is not set";
        default:
            break;
    }
    // A source without a case of its own ends here, so a new enumerator would be reported as the
    // fallback.
    return "the fallback, as neither QUELT_BINDER_DIR nor XDG_RUNTIME_DIR is set";
}

}  // namespace

std::vector<LookupDir> lookupDirs() {
    std::vector<LookupDir> dirs;
    ABinderHost_visitLookupDirs(
        [](void* cookie, const ABinderHost_LookupDir* dir) {
            // A null problem becomes an empty string, because a std::string must not be built from
            // null.
            static_cast<std::vector<LookupDir>*>(cookie)->push_back(
                LookupDir{dir->path, dir->source, dir->state, dir->problem ? dir->problem : ""});
        },
        &dirs);
    return dirs;
}

std::string notPublished(const std::string& name) {
    const std::vector<LookupDir> dirs = lookupDirs();
    if (dirs.empty()) return name + " is not published";
    std::string text = name + " is not published in " + dirs[0].path + " (chosen by " +
                       ruleText(dirs[0].source) + ")";
    // Refusals are collected apart so that they come after the hint, while the other directories
    // extend the sentence before it.
    std::string closed;
    for (size_t i = 1; i < dirs.size(); ++i) {
        if (dirs[i].state == ABINDER_HOST_DIR_REFUSED) {
            closed += "; " + dirs[i].path +
                      ", where system services publish, was not searched: " + dirs[i].problem;
        } else {
            text += " nor in " + dirs[i].path + " (where system services publish)";
        }
    }
    return text + "; the service and its clients must see the same runtime directory" + closed;
}

void printVersion(const char* tool, std::FILE* out) {
    std::fprintf(out, "%s %s (%s version %d)\n", tool, QUELT_PROJECT_VERSION,
                 IQueltTouch::descriptor, static_cast<int>(IQueltTouch::version));
}

}  // namespace quelt::tools
