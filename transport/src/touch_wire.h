// Library-internal: facts of the interface's wire format that both the proxy (which writes
// requests) and the dispatch (which reads them) must agree on.
#pragma once

#include <cstdint>

namespace aidl::vendor::quelt::hardware::touch {

// The int32 in front of a nullable parcelable (touchNotifyClient's QueltTouchInfo): absent
// is 0, present is any other value and the proxy writes 1. The proxy always sends the
// record, since its argument is a reference; only a foreign or broken writer sends absent.
constexpr int32_t kRecordAbsent = 0;
constexpr int32_t kRecordPresent = 1;

}  // namespace aidl::vendor::quelt::hardware::touch
