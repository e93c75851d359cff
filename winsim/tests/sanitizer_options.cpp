// The sanitizers' settings for winsim's tests. The tests of the process's end
// end a child of their own with _exit, which skips the exit code
// ThreadSanitizer gives a process that reported a race: so a report ends the
// process at once, and the test sees a code that is not the one it expects.
extern "C" {

#if defined(__SANITIZE_THREAD__)
const char *__tsan_default_options()
{
    return "halt_on_error=1";
}
#endif

}
