// The objects service of the benchmarks (objects_protocol.h): it takes binders, holds one
// callback, and calls callbacks back while it serves a call.
#pragma once

#include <android/binder_auto_utils.h>

namespace qbench::objects {

// A new local binder of the objects service. Every instance shares the one held callback,
// which lives until kForget or the end of the process.
ndk::SpAIBinder makeObjectsService();

}  // namespace qbench::objects
