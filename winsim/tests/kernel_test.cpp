// Events, the handle table, threads, locks, module path and libraries.
#include <gtest/gtest.h>
#include <algorithm>
#include <winsim.h>

#include <direct.h>
#include <process.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Exercises a simulated Windows API on a POSIX system and pins down its return values, last-error
// codes and bookkeeping. The tests share one pattern: put the simulator in a known state, make
// ordinary Windows calls, then read the outcome back through the winsim_ functions that count
// calls, list misuses or record loads. Timing tests hold a call, thread start or clock, check that
// nothing moves, then release it before joining. Simulator state is global to the process and
// assertions use absolute counts, so the reset before each test is what keeps one test from
// disturbing another. Process environment variables are tidied by the tests themselves.
class Kernel : public ::testing::Test {
protected:
    void SetUp() override { winsim_reset(); }
};

TEST_F(Kernel, ManualAndAutoResetEvents)
{
    // The second argument chooses manual reset and the third the initial state. So the first event
    // starts clear and stays set once signalled, while the second starts set and lets a single
    // wait through.
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(manual, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // consumed by the wait

    // The 20 ms delay gives the infinite wait time to begin before the event is set. The result
    // doesn't depend on that order, because a manual-reset event stays set for a wait that arrives
    // late.
    std::thread setter([manual] {
        Sleep(20);
        SetEvent(manual);
    });
    EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);
    setter.join();
    EXPECT_TRUE(CloseHandle(manual));
    EXPECT_TRUE(CloseHandle(automatic));
    EXPECT_EQ(winsim_handle_misuse_count(), 0);
}

/* A wait counts as blocked while it is inside the call and its event is not set. */
TEST_F(Kernel, BlockedWaitsAreCounted)
{
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(winsim_blocked_wait_count(), 0);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
        returned = true;
    });
    // The new thread may not have reached its wait yet, so spin until the simulator sees it
    // blocked. Without this the count of 1 below would race with the thread's start. The loop has
    // no time limit: if the count never rises, the test hangs here.
    while (winsim_blocked_wait_count() == 0)
        std::this_thread::yield();
    EXPECT_EQ(winsim_blocked_wait_count(), 1);
    EXPECT_FALSE(returned);
    EXPECT_TRUE(SetEvent(event));
    /* Set but not yet returned: no longer blocked. */
    EXPECT_EQ(winsim_blocked_wait_count(), 0);
    // The lambda uses event and returned by reference, so the thread must be finished before the
    // handle is closed and the locals go away.
    waiter.join();
    EXPECT_EQ(winsim_blocked_wait_count(), 0);
    EXPECT_TRUE(CloseHandle(event));
}

/* Held sleeps return one per release, and all of them when the hold ends. */
TEST_F(Kernel, HeldSleepsWaitForTheirRelease)
{
    winsim_hold_sleeps(true);
    std::atomic<int> returned{0};
    std::thread sleeper([&] {
        // Ten minutes, far beyond the waits in this test, so a quick return can only come from a
        // release and not from the time running out.
        Sleep(600000);
        returned++;
        Sleep(600000);
        returned++;
    });
    ASSERT_TRUE(winsim_wait_held_sleep(10000));
    EXPECT_EQ(returned.load(), 0);
    winsim_release_sleep();
    // This has to report the second sleep, not the one just released. The thread raises returned
    // between the two, so seeing it held again guarantees the value 1 checked next.
    ASSERT_TRUE(winsim_wait_held_sleep(10000));
    EXPECT_EQ(returned.load(), 1);
    // Ending the hold frees the second sleep without a release of its own. It must come before the
    // join, which would otherwise wait on a thread that is still held.
    winsim_hold_sleeps(false);
    sleeper.join();
    EXPECT_EQ(returned.load(), 2);
    EXPECT_EQ(winsim_call_count("Sleep"), 2);
}

/* A held function's calls wait at their start, uncounted, until the test
 * lets them go; other functions go on. */
TEST_F(Kernel, HeldCallsWaitForTheirRelease)
{
    // Set before the thread exists, so its call can't slip through ahead of the hold.
    winsim_hold_calls("CreateEventA", true);
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        EXPECT_NE(event, nullptr);
        CloseHandle(event);
        returned = true;
    });
    ASSERT_TRUE(winsim_wait_held_call("CreateEventA", 10000));
    // A zero timeout only polls. The thread is stopped in CreateEventA and hasn't reached
    // CloseHandle, and holding one name doesn't hold another.
    EXPECT_FALSE(winsim_wait_held_call("CloseHandle", 0));
    EXPECT_EQ(winsim_call_count("CreateEventA"), 0);
    EXPECT_FALSE(returned.load());
    // Release first, then join; the other way round the join would never return. The call is
    // counted once it goes ahead, which is why the count turns from 0 to 1.
    winsim_hold_calls("CreateEventA", false);
    caller.join();
    EXPECT_EQ(winsim_call_count("CreateEventA"), 1);
}

/* Held, the tick count moves only when the test moves it, by as much as it says. */
TEST_F(Kernel, HeldTicksMoveOnlyWhenAdvanced)
{
    winsim_hold_ticks(true);
    DWORD held = GetTickCount();
    // Baseline from the real clock for the loop below, which waits until 5 ms have passed. The
    // difference is taken in unsigned DWORD arithmetic, so it stays right if the truncated value
    // wraps: from 0xFFFFFFFE to 3 is still 5.
    DWORD realBefore = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    /* Real time moves on meanwhile; the held count does not. */
    while (static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count()) -
               realBefore <
           5)
        std::this_thread::yield();
    EXPECT_EQ(GetTickCount(), held);
    winsim_advance_ticks(30000);
    EXPECT_EQ(GetTickCount(), held + 30000);
    winsim_hold_ticks(false);
    DWORD real = GetTickCount();
    // Shows that the artificial 30000 is dropped when the hold ends. Had it been kept, the
    // difference would be at least 30000; with the real clock back it is just the short time the
    // test has taken.
    EXPECT_LT(real - held, 30000u);
}

/* A held thread counts as running and begins only once the hold ends. */
TEST_F(Kernel, HeldThreadStartsBeginOnRelease)
{
    // Static so the lambda can reach it without a capture, since only a captureless lambda
    // converts to the plain function pointer _beginthread takes. It outlives the test body, hence
    // the explicit reset to 0.
    static std::atomic<int> began{0};
    began = 0;
    winsim_hold_thread_starts(true);
    ASSERT_NE(_beginthread([](void *) { began++; }, 0, nullptr), static_cast<uintptr_t>(-1));
    EXPECT_EQ(winsim_running_thread_count(), 1);
    // Expected to time out: the held thread already counts as running, so waiting for all threads
    // to end can't succeed until the hold is lifted.
    EXPECT_FALSE(winsim_wait_threads(50));
    EXPECT_EQ(began.load(), 0);
    winsim_hold_thread_starts(false);
    ASSERT_TRUE(winsim_wait_threads(10000));
    EXPECT_EQ(began.load(), 1);
}

TEST_F(Kernel, ClosedHandlesFailAndAreRecorded)
{
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    // Gives four different calls one BOOL shape so a single loop can check them.
    // WaitForSingleObject needs translating, because its success value WAIT_OBJECT_0 is 0 and its
    // failure value is not.
    struct Use {
        const char *what;
        BOOL (*call)(HANDLE);
    } uses[] = {
        {"CloseHandle", [](HANDLE h) { return CloseHandle(h); }},
        {"SetEvent", [](HANDLE h) { return SetEvent(h); }},
        {"ResetEvent", [](HANDLE h) { return ResetEvent(h); }},
        {"WaitForSingleObject", [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? TRUE : FALSE; }},
    };
    for (const Use &use : uses) {
        // A marker value, renewed on every pass, so the error code read afterwards must have been
        // set by this call and not left by the previous one.
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(use.call(event)) << use.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << use.what;
    }
    // One misuse for each table entry; the valid close before the loop isn't counted. The records
    // keep call order, so index 1 is the SetEvent entry.
    EXPECT_EQ(winsim_handle_misuse_count(), 4);
    EXPECT_NE(winsim_handle_misuses()[1].find("SetEvent"), std::string::npos);

    winsim_fail("CreateEventA", ERROR_NOT_ENOUGH_MEMORY);
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

// Sums the arguments passed to CountRun, not the number of runs. A total of 3 from a step of 3
// therefore shows both that the thread ran once and that its argument arrived.
std::atomic<int> threadRuns{0};
DWORD threadId = 0;

void __cdecl CountRun(void *arg)
{
    // Written before the atomic add. The test loads threadRuns first and sees the new total, which
    // makes this plain variable visible to it as well; swapping the two lines would lose that
    // ordering.
    threadId = GetCurrentThreadId();
    threadRuns += *static_cast<int *>(arg);
}

TEST_F(Kernel, BeginThreadRunsAndOwnsItsHandle)
{
    // Passed to the thread by address, so the thread must have read it before this test returns.
    int step = 3;
    uintptr_t handle = _beginthread(CountRun, 0, &step);
    ASSERT_NE(handle, static_cast<uintptr_t>(-1));
    ASSERT_TRUE(winsim_wait_threads(5000));
    EXPECT_EQ(threadRuns.load(), 3);
    EXPECT_NE(threadId, GetCurrentThreadId());
    EXPECT_EQ(winsim_running_thread_count(), 0);
    // The CRT closed the handle when the thread ended.
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(handle)));
    EXPECT_EQ(winsim_handle_misuse_count(), 1);

    winsim_fail("_beginthread", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(_beginthread(CountRun, 0, &step), static_cast<uintptr_t>(-1));
    // _beginthread reports failure through its return value of -1 and errno, so the injected
    // Windows error shows up here as EAGAIN.
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Kernel, StaticSrwLockExcludes)
{
    static SRWLOCK lock = SRWLOCK_INIT;
    // A plain long, protected by nothing but the lock. Four threads adding 10000 each must give
    // exactly 40000; updates lost to overlapping increments would leave it lower.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                AcquireSRWLockExclusive(&lock);
                counter++;
                ReleaseSRWLockExclusive(&lock);
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(counter, 40000);
}

TEST_F(Kernel, ModuleFileNameTruncatesLikeWindows)
{
    char buffer[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    EXPECT_GT(length, 0u);
    // No path has been set yet, so a null module reports the running test program's own path.
    EXPECT_NE(strstr(buffer, "winsim_tests"), nullptr);

    std::string longPath = "/opt/" + std::string(600, 'p') + "/korvane";
    // The result is the length without terminator when the path fits, and the buffer size when it
    // is cut. "/srv/korvane" has 12 characters: size 13 holds it whole and returns 12, while size
    // 12 also returns 12 but keeps 11 characters plus the terminator. Only the error code tells
    // these two apart.
    struct Case {
        std::string path;
        DWORD size;
        DWORD result;
        std::string text;
        DWORD error;
    } cases[] = {
        {"/srv/my app/korvane", 64, 19, "/srv/my app/korvane", 0xdeadbeef},
        {"/srv/korvane", 13, 12, "/srv/korvane", 0xdeadbeef},  // exactly fits with terminator
        {"/srv/korvane", 12, 12, "/srv/korvan", ERROR_INSUFFICIENT_BUFFER},
        {longPath, 512, 512, longPath.substr(0, 511), ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Case &c : cases) {
        winsim_set_module_path(c.path.c_str());
        // Eight spare bytes follow the size given to the call, so a write past the limit changes a
        // '#' and is noticed.
        std::vector<char> out(c.size + 8, '#');
        SetLastError(0xdeadbeef);
        EXPECT_EQ(GetModuleFileNameA(nullptr, out.data(), c.size), c.result) << c.path;
        EXPECT_EQ(std::string(out.data()), c.text);
        EXPECT_EQ(out[c.size], '#');  // nothing written past the buffer
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(Kernel, LibrariesAndChdir)
{
    SetLastError(0xdeadbeef);
    EXPECT_EQ(LoadLibraryA("/nonexistent/libjvm.so"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_FALSE(winsim_last_dlerror().empty());

    HMODULE libc = LoadLibraryA("libc.so.6");
    ASSERT_NE(libc, nullptr);
    EXPECT_NE(GetProcAddress(libc, "strlen"), nullptr);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetProcAddress(libc, "JNI_CreateJavaVM"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(libc));
    // The single load gave a single reference, which the line above used up, so a second free is
    // refused.
    EXPECT_FALSE(FreeLibrary(libc));

    winsim_fail("_chdir", ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(_chdir("/"), -1);
    EXPECT_EQ(_chdir("/nonexistent-dir"), -1);
    // Calls that fail are counted too, including the one with an injected error.
    EXPECT_EQ(winsim_call_count("_chdir"), 2);
}

/* A module handle is an image whose import directory names the libraries
 * the module needs; GetModuleHandleA finds one loaded already, without a
 * reference. The C library answers for the C runtime's streams. */
TEST_F(Kernel, ModuleImagesAndTheCRuntime)
{
    HMODULE libm = LoadLibraryA("libm.so.6");
    ASSERT_NE(libm, nullptr);
    // Offsets inside the image, such as e_lfanew, the import directory's address and each name,
    // are relative to this base. Both signatures are checked before the offsets behind them are
    // followed.
    const BYTE *base = reinterpret_cast<const BYTE *>(libm);
    auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    IMAGE_DATA_DIRECTORY imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    ASSERT_LE(imports.VirtualAddress + imports.Size, nt->OptionalHeader.SizeOfImage);
    std::vector<std::string> names;
    // The import table carries no count; a descriptor whose Name is 0 ends it.
    for (auto *d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress); d->Name != 0; d++)
        names.push_back(reinterpret_cast<const char *>(base + d->Name));
    EXPECT_NE(std::find(names.begin(), names.end(), "libc.so.6"), names.end());

    HMODULE libc = GetModuleHandleA("libc.so.6");
    ASSERT_NE(libc, nullptr);
    // GetModuleHandleA took no reference, so this load takes the one that FreeLibrary gives back
    // further down. It also shows that both routes yield the same handle.
    EXPECT_EQ(LoadLibraryA("libc.so.6"), libc);
    typedef FILE *(*IobFunc)(unsigned);
    // The step through void (*)() keeps GCC's -Wcast-function-type quiet, since that type is
    // accepted as matching any function type.
    IobFunc iob = reinterpret_cast<IobFunc>(reinterpret_cast<void (*)()>(GetProcAddress(libc, "__acrt_iob_func")));
    ASSERT_NE(iob, nullptr);
    EXPECT_EQ(iob(0), stdin);
    EXPECT_EQ(iob(1), stdout);
    EXPECT_EQ(iob(2), stderr);
    EXPECT_EQ(iob(3), nullptr);
    /* Its own functions write to its own streams. */
    typedef size_t (*FwriteFunc)(const void *, size_t, size_t, FILE *);
    FwriteFunc write = reinterpret_cast<FwriteFunc>(reinterpret_cast<void (*)()>(GetProcAddress(libc, "fwrite")));
    ASSERT_NE(write, nullptr);
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(write("abc", 1, 3, file), 3u);
    // A stream open for update needs a repositioning call between writing and reading; this one
    // also returns to the start of the data.
    rewind(file);
    char back[4] = {};
    EXPECT_EQ(fread(back, 1, 3, file), 3u);
    EXPECT_STREQ(back, "abc");
    fclose(file);
    SetLastError(0xdeadbeef);
    // The stream function is offered through the C library's handle only; asking another module
    // for it fails like any missing symbol.
    EXPECT_EQ(GetProcAddress(libm, "__acrt_iob_func"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(libc));
    EXPECT_TRUE(FreeLibrary(libm));

    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetModuleHandleA("libwinsim-not-loaded.so"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    winsim_fail("GetModuleHandleA", ERROR_GEN_FAILURE);
    // This library is loaded and was found earlier, so the null result comes from the injected
    // failure.
    EXPECT_EQ(GetModuleHandleA("libc.so.6"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
}

/* The setting is a copy, in force for each later LoadLibraryA, and NULL
 * restores the default search. */
TEST_F(Kernel, DllDirectoryAsEachLoadSawIt)
{
    EXPECT_FALSE(winsim_dll_directory().set);
    char folder[] = "/opt/rt/bin";
    EXPECT_TRUE(SetDllDirectoryA(folder));
    // Changes the caller's buffer after the call. The first load must still record "/opt/rt/bin",
    // which proves the setting was copied.
    folder[1] = 'X';
    LoadLibraryA("/nonexistent/one.so");
    EXPECT_TRUE(SetDllDirectoryA(""));
    LoadLibraryA("libc.so.6");
    EXPECT_TRUE(SetDllDirectoryA(nullptr));
    LoadLibraryA("/nonexistent/three.so");

    // Each load keeps the directory setting in force when it was made, so later changes don't
    // rewrite earlier entries. Loads of nonexistent files are recorded as well.
    std::vector<WinsimLibraryLoad> loads = winsim_library_loads();
    ASSERT_EQ(loads.size(), 3u);
    EXPECT_EQ(loads[0].path, "/nonexistent/one.so");
    EXPECT_TRUE(loads[0].dllDirectory.set);
    EXPECT_EQ(loads[0].dllDirectory.directory, "/opt/rt/bin");
    EXPECT_TRUE(loads[1].dllDirectory.set);
    EXPECT_EQ(loads[1].dllDirectory.directory, "");
    EXPECT_FALSE(loads[2].dllDirectory.set);

    winsim_fail("SetDllDirectoryA", ERROR_NOT_ENOUGH_MEMORY);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SetDllDirectoryA("/opt/rt/bin"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    // The earlier null call left no directory set, and the failed call must leave it that way.
    EXPECT_FALSE(winsim_dll_directory().set);
}

TEST_F(Kernel, FullPathNames)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string here = cwd;
    // Paths are resolved as text, so the files needn't exist. In "/a//b/../../../c.so" the doubled
    // slash collapses, two ".." remove b and a, and the third stays at the root, giving "/c.so". A
    // trailing slash is kept and means there is no file part.
    struct Case {
        const char *input;
        std::string full;
        const char *filePart;  /* nullptr: none */
    } cases[] = {
        {"/a/b/c.so", "/a/b/c.so", "c.so"},
        {"c.so", here + "/c.so", "c.so"},
        {"x/../y/./z.so", here + "/y/z.so", "z.so"},
        {"/a//b/../../../c.so", "/c.so", "c.so"},
        {"/a/b/", "/a/b/", nullptr},
        {"/", "/", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        char buffer[MAX_PATH];
        // Starts non-null, so a null seen afterwards was written by the call.
        char *filePart = buffer;
        EXPECT_EQ(GetFullPathNameA(c.input, sizeof buffer, buffer, &filePart), c.full.size());
        EXPECT_EQ(std::string(buffer), c.full);
        EXPECT_EQ(filePart == nullptr ? std::string("<none>") : std::string(filePart),
                  c.filePart == nullptr ? std::string("<none>") : std::string(c.filePart));
    }

    /* Too small by one: the size needed, terminator included, and the buffer untouched. */
    char small[9];
    memset(small, '#', sizeof small);
    EXPECT_EQ(GetFullPathNameA("/a/b/c.so", sizeof small, small, nullptr), 10u);
    EXPECT_EQ(std::string(small, sizeof small), std::string(sizeof small, '#'));
    // The path has 9 characters, so 10 bytes just hold it with its terminator, and the result
    // drops to the bare length of 9.
    char exact[10];
    EXPECT_EQ(GetFullPathNameA("/a/b/c.so", sizeof exact, exact, nullptr), 9u);
    EXPECT_STREQ(exact, "/a/b/c.so");

    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetFullPathNameA("", sizeof exact, exact, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

/* Environment values and their expansion report sizes as Windows does:
 * the length without terminator when it fits, the size needed with it when
 * it does not. */
TEST_F(Kernel, EnvironmentSizes)
{
    setenv("WINSIM_TEST_HOME", "C:\\jdk", 1);
    unsetenv("WINSIM_TEST_UNSET");
    char buffer[16];
    EXPECT_EQ(GetEnvironmentVariableA("WINSIM_TEST_HOME", buffer, sizeof buffer), 6u);
    EXPECT_STREQ(buffer, "C:\\jdk");
    // The value has 6 characters, so a 6-byte buffer lacks room for the terminator and the call
    // answers with the 7 it needs.
    EXPECT_EQ(GetEnvironmentVariableA("WINSIM_TEST_HOME", buffer, 6), 7u);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetEnvironmentVariableA("WINSIM_TEST_UNSET", buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND);

    // Only names that are set get replaced; an unknown name keeps its percent signs, and unpaired
    // or doubled ones pass through unchanged.
    struct Case {
        const char *source, *expanded;
    } cases[] = {
        {"%WINSIM_TEST_HOME%\\bin", "C:\\jdk\\bin"},
        {"%WINSIM_TEST_UNSET%\\bin", "%WINSIM_TEST_UNSET%\\bin"},
        {"50%", "50%"},
        {"%%", "%%"},
        {"", ""},
    };
    for (const Case &c : cases) {
        char out[64];
        // Unlike GetEnvironmentVariableA, a successful expansion counts the terminator: C:\jdk\bin
        // has 10 characters and yields 11.
        EXPECT_EQ(ExpandEnvironmentStringsA(c.source, out, sizeof out), strlen(c.expanded) + 1) << c.source;
        EXPECT_STREQ(out, c.expanded);
    }
    EXPECT_EQ(ExpandEnvironmentStringsA("%WINSIM_TEST_HOME%", buffer, 6), 7u);
    winsim_fail("ExpandEnvironmentStringsA", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(ExpandEnvironmentStringsA("x", buffer, sizeof buffer), 0u);
    // The variable lives in the real process environment, so it is removed here to keep it from
    // later tests.
    unsetenv("WINSIM_TEST_HOME");
}

/* Setting, replacing and removing a variable, as later reads see it; the
 * names Windows refuses; an injected failure changes nothing. */
TEST_F(Kernel, SetEnvironmentVariable)
{
    char buffer[16];
    unsetenv("WINSIM_TEST_SET");
    EXPECT_TRUE(SetEnvironmentVariableA("WINSIM_TEST_SET", "one"));
    EXPECT_EQ(GetEnvironmentVariableA("WINSIM_TEST_SET", buffer, sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "one");
    /* The value is kept as given: expanding it is the caller's business. */
    char expanded[32];
    // The value names its own variable to show that expansion makes a single pass. The result is
    // 17 characters for the name with its percent signs, 4 for "-two" and 1 for the terminator, 22
    // in all.
    EXPECT_TRUE(SetEnvironmentVariableA("WINSIM_TEST_SET", "%WINSIM_TEST_SET%-two"));
    EXPECT_EQ(ExpandEnvironmentStringsA("%WINSIM_TEST_SET%", expanded, sizeof expanded), 22u);
    EXPECT_STREQ(expanded, "%WINSIM_TEST_SET%-two");
    EXPECT_TRUE(SetEnvironmentVariableA("WINSIM_TEST_SET", nullptr));
    EXPECT_EQ(getenv("WINSIM_TEST_SET"), nullptr);
    // Removing a variable that is already gone still succeeds.
    EXPECT_TRUE(SetEnvironmentVariableA("WINSIM_TEST_SET", nullptr));

    for (const char *name : {"", "A=B"}) {
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(SetEnvironmentVariableA(name, "x")) << name;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << name;
    }
    winsim_fail("SetEnvironmentVariableA", ERROR_NOT_ENOUGH_MEMORY);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SetEnvironmentVariableA("WINSIM_TEST_SET", "x"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(getenv("WINSIM_TEST_SET"), nullptr);
    // Two sets, two removals, two refused names and one injected failure: refused and failed calls
    // count as well.
    EXPECT_EQ(winsim_call_count("SetEnvironmentVariableA"), 7);
}

TEST_F(Kernel, FileAttributes)
{
    std::string dir = ::testing::TempDir();
    EXPECT_EQ(GetFileAttributesA(dir.c_str()) & FILE_ATTRIBUTE_DIRECTORY, (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    // The process id keeps test programs running at the same time from sharing a file. The name is
    // appended directly, relying on TempDir ending in a separator.
    std::string file = dir + "winsim-attributes-" + std::to_string(getpid());
    FILE *f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    DWORD attributes = GetFileAttributesA(file.c_str());
    // Checked before the directory bit, because INVALID_FILE_ATTRIBUTES has all bits set and would
    // look like a directory.
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // Cleans up and also prepares the next check, which asks for the same path once it no longer
    // exists.
    remove(file.c_str());
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

}  // namespace
