// The sanitizers' settings for the unit tests. A run that ends its process
// ends a child of its own with _exit (support.h), which skips the exit code
// ThreadSanitizer gives a process that reported a race: so a report ends the
// process at once, and the test sees a code that is not the one it expects.
// Such a child ends while host and winsim threads are frozen in winsim, by
// design: ThreadSanitizer's pause of a second at exit, to catch races with
// threads still running, would only wait for threads that never run again,
// once for each child (a test of 60 runs would wait a minute). The option
// holds for the whole test binary, its own exit included: it cannot be
// given to the children alone.
extern "C" {

#if defined(__SANITIZE_THREAD__)
const char *__tsan_default_options()
{
    return "halt_on_error=1:atexit_sleep_ms=0";
}
#endif

}
