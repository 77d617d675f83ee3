#include "ipc/calls.h"

#include <stdlib.h>
#include <string.h>

#include "ipc/client.h"
#include "ipc/endpoint.h"
#include "remote.h"

namespace binder_host::ipc {
namespace {

thread_local std::vector<FrameLink*> tServing;

// The pid an endpoint name carries: "@obj-<pid>-<hex>".
pid_t endpointPid(const std::string& name) {
    constexpr char kPrefix[] = "@obj-";
    if (name.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return 0;
    const char* digits = name.c_str() + sizeof kPrefix - 1;
    char* end = nullptr;
    const long pid = strtol(digits, &end, 10);
    if (end == digits || *end != '-' || pid <= 0) return 0;
    return static_cast<pid_t>(pid);
}

}  // namespace

binder_status_t encodeParcelObjects(const AParcel* parcel, pid_t peer,
                                    std::vector<uint8_t>* out) {
    const std::vector<ParcelBinder> binders = parcelBinders(parcel);
    std::vector<WireObject> objects;
    objects.reserve(binders.size());
    std::vector<ObjectToken> counted;
    std::string endpoint;
    ExportTable& exports = Objects::get().exports();
    binder_status_t status = STATUS_OK;
    for (const ParcelBinder& b : binders) {
        if (!AIBinder_isRemote(b.binder)) {
            if (endpoint.empty()) endpoint = Objects::get().endpointName();
            const ObjectToken token = endpoint.empty() ? 0 : exports.add(b.binder, peer);
            if (token == 0) {
                status = endpoint.empty() ? STATUS_INVALID_OPERATION : STATUS_NO_MEMORY;
                break;
            }
            counted.push_back(token);
            objects.push_back(WireObject{static_cast<uint32_t>(b.offset),
                                         ObjectKind::kSenderOwned, token});
            continue;
        }
        std::string owned;
        ObjectToken token = 0;
        pid_t owner = 0;
        // Back to its owner only: a third process would get a name it cannot use.
        if (!remoteObjectOf(b.binder, &owned, &token, &owner) || owner != peer) {
            status = STATUS_INVALID_OPERATION;
            break;
        }
        objects.push_back(
            WireObject{static_cast<uint32_t>(b.offset), ObjectKind::kReceiverOwned, token});
    }
    if (status != STATUS_OK) {
        for (ObjectToken token : counted) exports.release(token, peer, 1);
        return status;
    }
    encodeObjects(objects, endpoint, out);
    return STATUS_OK;
}

binder_status_t decodeParcelObjects(const std::vector<WireObject>& objects,
                                    const std::string& endpoint, pid_t peer, AParcel* parcel) {
    Objects& registry = Objects::get();
    binder_status_t status = STATUS_OK;
    // The sender's own objects must live at the sender's own endpoint.
    if (!endpoint.empty() && endpointPid(endpoint) != peer) status = STATUS_BAD_VALUE;
    for (const WireObject& object : objects) {
        if (status != STATUS_OK) {
            // Counted for this process by the sender, never taken: given back.
            if (object.kind == ObjectKind::kSenderOwned && endpointPid(endpoint) == peer) {
                registry.sendRelease(endpoint, object.token, 1);
            }
            continue;
        }
        AIBinder* binder = nullptr;
        if (object.kind == ObjectKind::kReceiverOwned) {
            binder = registry.exports().find(object.token, peer);
        } else {
            binder = registry.importObject(endpoint, object.token, peer, [&] {
                return makeRemoteObject(endpoint, object.token, peer);
            });
            if (binder == nullptr) registry.sendRelease(endpoint, object.token, 1);
        }
        if (binder == nullptr) {
            status = STATUS_BAD_VALUE;
            continue;
        }
        status = setParcelBinder(parcel, object.offset, binder);
        AIBinder_decStrong(binder);
    }
    return status;
}

ServingScope::ServingScope(FrameLink* channel) : channel_(channel) {
    tServing.push_back(channel_);
}

ServingScope::~ServingScope() {
    tServing.pop_back();
}

FrameLink* channelTo(pid_t owner) {
    for (auto it = tServing.rbegin(); it != tServing.rend(); ++it) {
        if ((*it)->peer() == owner) return *it;
    }
    return nullptr;
}

int servingDepth() {
    return static_cast<int>(tServing.size());
}

}  // namespace binder_host::ipc
