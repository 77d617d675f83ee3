// The library's one visibility switch. It is built with hidden visibility by default, so only
// the classes marked QUELT_TOUCH_EXPORT (their members, vtables and statics) are reachable
// from outside it; the version script (quelt_touch.map.txt) then keeps out whatever of
// that set lies outside the interface's namespace.
#pragma once

// A consumer that embeds the sources in a build of its own may define it first (for example
// to nothing, for a static build).
#ifndef QUELT_TOUCH_EXPORT
#define QUELT_TOUCH_EXPORT __attribute__((visibility("default")))
#endif
