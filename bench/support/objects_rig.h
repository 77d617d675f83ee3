// The benchmark process's side of the objects service (objects_protocol.h): its class for
// the remote service binder, callbacks to hand out, and calls on either.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <cstddef>
#include <functional>

namespace qbench {

// The objects class, for the service's remote binder; this process serves none of it.
const AIBinder_Class* objectsClass();

// A new local callback: it answers kCbEcho with what it was given.
ndk::SpAIBinder newCallback();

// One call of `code` on `binder`, with `write` filling in the request after the interface
// header (may be empty). The transaction's status; the reply in *reply on STATUS_OK.
binder_status_t callObject(AIBinder* binder, transaction_code_t code,
                           const std::function<void(AParcel*)>& write, ndk::ScopedAParcel* reply);

// What one binder of this process adds on the wire to a parcel it is written into, besides
// its 8 bytes in the parcel: its object entry, and this process's endpoint name with its
// length, which a frame carries once for all of the sender's own objects.
size_t ownObjectWireBytes();

}  // namespace qbench
