// quelt-touch-service: publishes the reference touch service and serves it until SIGTERM,
// SIGINT or SIGHUP, then withdraws it and exits 0. Under a Type=notify unit it tells the
// service manager once the instance is published, and again as it stops.

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "node_store.h"
#include "readiness.h"
#include "tool_support.h"
#include "touch_service.h"

namespace {

// Binder threads. The main thread does not serve: it waits for the signal that stops the
// service.
constexpr uint32_t kBinderThreads = 5;

void printHelp(FILE* out) {
    std::fprintf(out,
                 "usage: quelt-touch-service [--instance NAME] [--store-dir DIR]\n"
                 "\n"
                 "Publishes the reference touch service as\n"
                 "vendor.quelt.hardware.touch.IQueltTouch/NAME (default: default) and serves\n"
                 "it until SIGTERM, SIGINT or SIGHUP, which withdraw it (its socket and lock\n"
                 "files go) and end the service with exit status 0; a SIGHUP ignored at the\n"
                 "start (nohup) stays ignored. The runtime directory is QUELT_BINDER_DIR,\n"
                 "else the entry of RUNTIME_DIRECTORY that ends in /quelt-binder (a unit's\n"
                 "RuntimeDirectory=quelt-binder), else /run/quelt-binder when run as root,\n"
                 "else quelt-binder under XDG_RUNTIME_DIR, else /run/quelt-binder under a\n"
                 "system unit (INVOCATION_ID set), else /tmp/quelt-binder-<uid>.\n"
                 "Clients look there, then in /run/quelt-binder. When NOTIFY_SOCKET is set\n"
                 "(a Type=notify unit), READY=1 is sent to it once the instance is\n"
                 "published, and STOPPING=1 as it is withdrawn.\n"
                 "%s"
                 "\n"
                 "options:\n"
                 "  --instance NAME   instance to publish under (default: default)\n"
                 "  --store-dir DIR   keep the nodes as files in DIR (created, mode 0700, if\n"
                 "                    missing; refused if it is a symbolic link, belongs to\n"
                 "                    another user or others may write to it); without it\n"
                 "                    the nodes live in memory, starting with (0, 0), (0, 1)\n"
                 "                    and (1, 0). A link is taken only as the service\n"
                 "                    manager's own: DIR is an entry of STATE_DIRECTORY, the\n"
                 "                    link and the directory holding it belong to root and\n"
                 "                    only root may write to that directory; its target is\n"
                 "                    then checked as DIR would be\n"
                 "  --help            this text\n"
                 "  --version         the tool's and the interface's versions\n"
                 "\n"
                 "operations (a touch node is a byte string addressed by two integers):\n"
                 "  initialize                 checks the node store and marks the controller\n"
                 "                             ready; result: the number of nodes\n"
                 "  isTouchNodeSupport A B     result 1 when node (A, B) exists, else 0\n"
                 "  touchReadNodeFile A B      the content of node (A, B); error 1 if absent\n"
                 "  touchWriteNodeFile A B D   creates or replaces node (A, B) with D;\n"
                 "                             result: the number of bytes stored\n"
                 "  touchWriteBtInfo A B D     records Bluetooth information D (e.g. a paired\n"
                 "                             stylus) for dump; result: its sequence number\n"
                 "  touchWriteNodeFileOneWay A B D\n"
                 "                             as touchWriteNodeFile, without a result\n"
                 "  touchNotifyClient A INFO   records event A with its QueltTouchInfo for\n"
                 "                             dump; result: its sequence number\n"
                 "  dump                       nodes, the last %zu Bluetooth records and\n"
                 "                             notifications, calls and failures per operation\n"
                 "\n"
                 "Node data, Bluetooth information and strValue are limited to %zu bytes;\n"
                 "more is refused with an illegal-argument error. Service-specific errors:\n"
                 "%d no such node, %d the node store failed. In a store directory node\n"
                 "(A, B) is the file node_A_B with A and B in decimal; writes replace it\n"
                 "atomically. Anything but a regular file under that name (a link, FIFO,\n"
                 "directory, ...) is never read: the node fails as \"not a regular file\".\n",
                 quelt::tools::kInstanceHelp, quelt::tools::kHistoryDepth,
                 quelt::tools::kMaxNodeDataBytes, quelt::tools::kErrorNoSuchNode,
                 quelt::tools::kErrorStoreFailed);
}

// Returns exit code 2, so main can write "return usageError(...)". The other failures in main give
// 1.
int usageError(const std::string& message) {
    std::fprintf(stderr, "quelt-touch-service: %s\nTry 'quelt-touch-service --help'.\n",
                 message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string instance = "default";
    std::string storeDir;
    bool fileStore = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            printHelp(stdout);
            return 0;
        } else if (std::strcmp(a, "--version") == 0) {
            quelt::tools::printVersion("quelt-touch-service", stdout);
            return 0;
        } else if (std::strcmp(a, "--instance") == 0) {
            if (i + 1 >= argc) return usageError(std::string(a) + " needs a value");
            instance = argv[++i];
        } else if (std::strcmp(a, "--store-dir") == 0) {
            if (i + 1 >= argc) return usageError(std::string(a) + " needs a value");
            storeDir = argv[++i];
            fileStore = true;
        } else if (std::strncmp(a, "--instance=", 11) == 0) {
            instance = a + 11;
        } else if (std::strncmp(a, "--store-dir=", 12) == 0) {
            storeDir = a + 12;
            fileStore = true;
        } else {
            return usageError(std::string("unknown argument '") + a + "'");
        }
    }
    if (instance.empty()) return usageError("the instance name is empty");
    if (fileStore && storeDir.empty()) return usageError("the store directory is empty");

    // dump writes to a descriptor that the client chose; a client that goes away early must
    // not take the service down with it.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<quelt::tools::NodeStore> store;
    if (fileStore) {
        quelt::tools::StoreDirError err;
        store = quelt::tools::openFileNodeStore(storeDir, &err);
        if (!store) {
            std::fprintf(stderr, "quelt-touch-service: %s\n",
                         quelt::tools::describeStoreDirError(storeDir, err).c_str());
            return 1;
        }
    } else {
        store = quelt::tools::makeMemoryNodeStore();
    }

    const std::string name = quelt::tools::serviceName(instance);

    // Blocked before any thread starts, so every pool thread inherits the mask and the
    // signals wait for sigwait below instead of killing the process with its files in place.
    // A shell starts background jobs with SIGINT ignored, and POSIX leaves sigwait on an
    // ignored signal unspecified: the service stops on it all the same.
    // SIGHUP (the terminal went away) stops it too, unless it was ignored on purpose, as
    // nohup does; there is nothing to reload.
    struct sigaction hangup {};
    const bool keepHangupIgnored =
        sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler == SIG_IGN;
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (!keepHangupIgnored) {
        std::signal(SIGHUP, SIG_DFL);
        sigaddset(&stopSignals, SIGHUP);
    }
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ABinderProcess_setThreadPoolMaxThreadCount(kBinderThreads);
    ABinderProcess_startThreadPool();

    std::shared_ptr<quelt::tools::TouchService> service =
        ndk::SharedRefBase::make<quelt::tools::TouchService>(std::move(store), name);
    binder_exception_t ex = AServiceManager_addService(service->asBinder().get(), name.c_str());
    if (ex != EX_NONE) {
        std::fprintf(stderr, "quelt-touch-service: cannot publish %s: %s\n", name.c_str(),
                     quelt::tools::describeException(ex).c_str());
        return 1;
    }
    std::fprintf(stderr, "quelt-touch-service: serving %s\n", name.c_str());
    // A manager that is not told waits for its start timeout and then stops the unit; saying
    // why is all the service can do about it.
    quelt::tools::NotifyResult told =
        quelt::tools::notifyServiceManager("READY=1\nSTATUS=serving " + name);
    if (told != quelt::tools::NotifyResult::kSent &&
        told != quelt::tools::NotifyResult::kNoManager) {
        std::fprintf(stderr, "quelt-touch-service: %s\n",
                     quelt::tools::describeNotifyFailure(told, errno).c_str());
    }

    int stopSignal = 0;
    int rc;
    while ((rc = sigwait(&stopSignals, &stopSignal)) == EINTR) {
    }
    if (rc != 0) {
        std::fprintf(stderr, "quelt-touch-service: cannot wait for signals: %s\n",
                     std::strerror(rc));
        return 1;
    }
    quelt::tools::notifyServiceManager("STOPPING=1");
    const binder_status_t withdrawn = ABinderHost_withdrawServicesForExit();
    if (withdrawn != STATUS_OK) {
        std::fprintf(stderr, "quelt-touch-service: cannot withdraw %s: %s\n", name.c_str(),
                     quelt::tools::describeStatus(withdrawn).c_str());
    }
    std::fprintf(stderr, "quelt-touch-service: %s: withdrew %s\n", strsignal(stopSignal),
                 name.c_str());
    // The pool threads may be in the middle of a call; returning from main would destroy
    // what they use. The node store writes every node through before it answers, so there
    // is nothing left to flush but stdio.
    std::fflush(nullptr);
    _exit(withdrawn == STATUS_OK ? 0 : 1);
}
