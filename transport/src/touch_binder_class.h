// Library-internal: the interface's binder class and the transaction handler it registers.
// Neither is exported from the shared object.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

namespace aidl::vendor::quelt::hardware::touch {

// The process-wide class of every binder that a BnQueltTouch makes, defined on first use by
// whichever of createBinder and fromBinder comes first; concurrent first uses wait for the
// one definition. Never redefined, also when the platform refused it (null).
const AIBinder_Class* binderClass();

// Decodes one incoming transaction on a service binder, calls the service object found
// through the binder's user data and writes the reply.
binder_status_t _aidl_vendor_quelt_hardware_touch_IQueltTouch_onTransact(AIBinder* binder,
                                                                         transaction_code_t code,
                                                                         const AParcel* in,
                                                                         AParcel* out);

}  // namespace aidl::vendor::quelt::hardware::touch
