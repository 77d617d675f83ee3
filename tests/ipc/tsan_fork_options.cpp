// Linked into the test programs whose forked children start threads (the runtime's death
// watcher, a service's pool or callers): ThreadSanitizer would otherwise end such a child.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}
#endif
#endif
