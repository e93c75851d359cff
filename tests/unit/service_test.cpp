// Run cycle and service entry: every end of a run with the codes that say why,
// the reports of a whole service life, the stored arguments, the settings.
#include "support.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "entry/entry.h"
#include "fakejvm.h"

using namespace kvtest;

/* The host's main (hostmain.cpp). */
int KorvaneMain(int argc, char **argv);

namespace {

typedef std::vector<std::string> Strings;

// ExpectReports compares for equality, so a control added to or dropped from the host's mask fails
// each expected report that isn't start-pending, the stopped one included.
const DWORD Accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

/* One expected status report; checkpoint 0 of a pending state stands for
 * the one after the last. With `heartbeats`, it stands for one or more
 * repeats of the pending state before it, each with the next checkpoint and
 * the wait hint it had: how many the heartbeat sends depends on the time a
 * step takes, which only a limit the test sets decides. */
struct Report {
    DWORD state;
    // For a running or stopped report the 0 is taken literally; just the two pending states have
    // it replaced by a computed number.
    DWORD checkPoint;
    DWORD win32ExitCode = 0;
    DWORD serviceExitCode = 0;
    bool heartbeats = false;
};

// State and checkpoint are placeholders that ExpectReports overwrites from the entry before, so
// this can't come first in a list and belongs after a pending entry.
Report Heartbeats()
{
    Report report{0, 0};
    report.heartbeats = true;
    return report;
}

// Takes the two codes in the order of the SERVICE_STATUS fields. In the cases below the second one
// is nonzero only beside a win32ExitCode of 1066: System.exit(3) is Stopped(1066, 3).
Report Stopped(DWORD win32ExitCode, DWORD serviceExitCode)
{
    Report report{SERVICE_STOPPED, 0};
    report.win32ExitCode = win32ExitCode;
    report.serviceExitCode = serviceExitCode;
    return report;
}

/* Checks every report of the run against the list: state, checkpoint,
 * accepted controls (none while start-pending), wait hint (3000 for both
 * pending states) and both exit codes. */
void ExpectReports(const std::vector<Report> &expected)
{
    std::vector<SERVICE_STATUS> reports = Reports();
    // Position in the actual reports. It moves apart from i, because one heartbeats entry can use
    // up several reports.
    size_t at = 0;
    // One more than the last pending checkpoint seen. A running report leaves it alone, so the
    // numbering goes on into the stop: 1 and 2 while starting, then 3 for the first stop-pending
    // report.
    DWORD nextCheckPoint = 0;
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE("expected report " + std::to_string(i));
        Report want = expected[i];
        const bool heartbeats = want.heartbeats;
        size_t repeats = 1;
        if (heartbeats) {
            // The entry before is read next, and index 0 has none.
            ASSERT_GT(i, 0u);
            want = expected[i - 1];
            // The copied entry carries the checkpoint of the report it stood for, or 0, so the
            // number that follows has to be put in its place.
            want.checkPoint = nextCheckPoint;
            repeats = 0;
            // Takes the whole stretch of reports in this state. An entry of the same state placed
            // after a heartbeats entry would therefore find no report left for it.
            while (at + repeats < reports.size() && reports[at + repeats].dwCurrentState == want.state)
                repeats++;
            ASSERT_GE(repeats, 1u) << "no heartbeat";
        }
        bool pending = want.state == SERVICE_START_PENDING || want.state == SERVICE_STOP_PENDING;
        // Lets a list leave the number open when the count of heartbeats before it isn't fixed:
        // after start-pending 1, 2 and heartbeats 3, 4 a {SERVICE_STOP_PENDING, 0} must have
        // checkpoint 5.
        if (pending && want.checkPoint == 0)
            want.checkPoint = nextCheckPoint;
        for (size_t r = 0; r < repeats; r++, at++) {
            // Has to be a fatal check, since the next line indexes the reports with this position.
            ASSERT_LT(at, reports.size()) << "too few reports";
            const SERVICE_STATUS &got = reports[at];
            EXPECT_EQ(got.dwServiceType, SERVICE_WIN32_OWN_PROCESS) << at;
            EXPECT_EQ(got.dwCurrentState, want.state) << at;
            // want.checkPoint keeps its value through the repeats, so r supplies the step: with 3
            // as the first number, three heartbeats must carry 3, 4 and 5.
            EXPECT_EQ(got.dwCheckPoint, heartbeats ? want.checkPoint + r : want.checkPoint) << at;
            // The stopped and stop-pending reports are held to the full mask too, not just the
            // running one.
            EXPECT_EQ(got.dwControlsAccepted, want.state == SERVICE_START_PENDING ? 0u : Accepted) << at;
            EXPECT_EQ(got.dwWaitHint, pending ? 3000u : 0u) << at;
            EXPECT_EQ(got.dwWin32ExitCode, want.win32ExitCode) << at;
            EXPECT_EQ(got.dwServiceSpecificExitCode, want.serviceExitCode) << at;
            // Goes on from the number received rather than the one wanted, so one wrong checkpoint
            // doesn't make the open ones after it fail as well.
            if (pending)
                nextCheckPoint = got.dwCheckPoint + 1;
        }
    }
    // The loop looks at no more reports than the list asks for; a surplus one at the end shows up
    // only here.
    EXPECT_EQ(at, reports.size()) << "reports after the last expected one";
}

// Puts the prefix of the event log texts before each message. Console output is compared without
// it, so the console test writes its texts out itself. An empty list means that nothing may be
// logged.
Strings Logged(std::initializer_list<std::string> texts)
{
    Strings logged;
    for (const std::string &text : texts)
        logged.push_back("Korvane: " + text);
    return logged;
}

const Report StartPending1{SERVICE_START_PENDING, 1};
const Report Running{SERVICE_RUNNING, 0};

/* Waits for the running report and asks for a stop; the handler returns at once. */
void StopOnceRunning()
{
    // A failed ASSERT leaves just this function. The run then goes on without its stop, and the
    // end that ExpectRunEnd expects doesn't come about.
    ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_RUNNING, 10000));
    ASSERT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_STOP, 10000));
}

/* A stop once the launcher is inside JNI_CreateJavaVM. */
void StopOnceCreating()
{
    ASSERT_TRUE(FakeJvmWaitReached(FakeGateCreate));
    ASSERT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_STOP, 10000));
}

// Yields "-Dk0=v" to "-Dk20=v", each followed by a tab, and then "run". That is one option over
// the limit of 20; StoredArgumentsReachTheHost has the list that just fits.
std::string TwentyOneOptions()
{
    std::string parameters;
    for (int i = 0; i < 21; i++)
        parameters += "-Dk" + std::to_string(i) + "=v\t";
    return parameters + "run";
}

// Tests of a full run give ExpectRunEnd three things: the process exit code, a function that sets
// up and starts the run, and a function that checks what it left behind. Tests of a single host
// function call it directly.
class ServiceRun : public HostTest {};

/* Each end of a service run, as the fake VM acts it out: the exact reports,
 * the exact messages with their types (an error for each end with a
 * non-zero code, a warning for a stop cut by StopTimeout) and the process
 * exit code. */
TEST_F(ServiceRun, EveryEndReportsStoppedWithItsCodesAndEndsTheProcess)
{
    struct Case {
        const char *name;
        std::function<void()> prepare;  /* registry, fake VM, faults */
        std::function<void()> drive;    /* while the run goes on; may be empty */
        std::vector<Report> reports;
        Strings logged;
        UINT exitCode;
    };
    const std::string twentyOne = TwentyOneOptions();
    const Case cases[] = {
        {"no runtime", [] {}, nullptr, {StartPending1, Stopped(2, 0)}, {E(NoRuntimeMessage)}, 1},
        {"working directory missing",
         [] {
             AddFakeRuntime();
             winsim_registry_set_string(ParametersKey, "AppParameters", "wrkdir=/kv-no-such-folder\trun");
         },
         nullptr, {StartPending1, Stopped(3, 0)}, {E("Unable to change working directory.")}, 1},
        {"library missing",
         [] {
             AddFakeRuntime();
             winsim_registry_set_string("Software\\JavaSoft\\Java Runtime Environment\\1.8", "RuntimeLib",
                                        "/kv-no-such-runtime.so");
         },
         nullptr, {StartPending1, Stopped(ERROR_MOD_NOT_FOUND, 0)},
         {E("Error loading: /kv-no-such-runtime.so\n")}, 1},
        {"no entry points",
         [] {
             AddFakeRuntime();
             winsim_registry_set_string("Software\\JavaSoft\\Java Runtime Environment\\1.8", "RuntimeLib",
                                        "libm.so.6");
         },
         nullptr, {StartPending1, Stopped(127, 0)},
         {E("Cannot find JNI interfaces in: libm.so.6\n")}, 1},
        {"21 VM options",
         [&] {
             AddFakeRuntime();
             winsim_registry_set_string(ParametersKey, "AppParameters", twentyOne.c_str());
         },
         nullptr, {StartPending1, Stopped(87, 0)}, {E("Max. number of Java args (20) exceeded.")},
         1},
        {"VM creation fails", [] { AddFakeRuntime(); }, nullptr,
         {StartPending1, Stopped(1066, 1)}, {E("Cannot create Java VM.\n")}, 1},
        {"main class missing",
         [] {
             AddFakeRuntime();
             FakeJvm().creates = true;
             FakeJvm().mainClassMissing = true;
         },
         nullptr, {StartPending1, Stopped(1066, 1)}, {E("JNI error finding main class.")}, 1},
        {"main throws",
         [] {
             AddFakeRuntime();
             FakeJvm().creates = true;
             FakeJvm().main = FakeMainThrows;
         },
         nullptr, {StartPending1, Running, Stopped(1066, 1)},
         {E("Could not invoke main class"), E("The Java application ended with exit code 1.")}, 1},
        {"main returns",
         [] {
             AddFakeRuntime();
             FakeJvm().creates = true;
         },
         nullptr, {StartPending1, Running, Stopped(0, 0)},
         {I("The Java application ended with exit code 0.")}, 0},
        {"System.exit(3)",
         [] {
             AddFakeRuntime();
             FakeJvm().creates = true;
             FakeJvm().main = FakeMainExits;
             FakeJvm().mainExitCode = 3;
         },
         nullptr, {StartPending1, Running, Stopped(1066, 3)},
         {E("The Java application ended with exit code 3.")}, 3},
        {"System.exit(0)",
         [] {
             AddFakeRuntime();
             FakeJvm().creates = true;
             FakeJvm().main = FakeMainExits;
         },
         nullptr, {StartPending1, Running, Stopped(0, 0)},
         {I("The Java application ended with exit code 0.")}, 0},
        {"VM abort",
         [] {
             AddFakeRuntime();
             FakeJvm().creates = true;
             FakeJvm().main = FakeMainAborts;
         },
         nullptr, {StartPending1, Running, Stopped(1067, 0)}, {E("The Java VM aborted.")}, 1067},
        {"start takes longer than StartTimeout",
         [] {
             AddFakeRuntime();
             winsim_registry_set_dword(ParametersKey, "StartTimeout", 1);
             FakeJvm().createWaits = true;
         },
         nullptr, {StartPending1, Heartbeats(), Stopped(1053, 0)},
         {E("The Java application did not start within 1 s.")}, 1},
        {"stop while Java exits with 5",
         [] {
             AddFakeRuntime();
             FakeJvm().creates = true;
             FakeJvm().main = FakeMainWaits;
             FakeJvm().systemExitHookCode = 5;
         },
         StopOnceRunning, {StartPending1, Running, {SERVICE_STOP_PENDING, 2}, Stopped(0, 0)},
         {}, 0},
        {"stop takes longer than StopTimeout",
         [] {
             AddFakeRuntime();
             winsim_registry_set_dword(ParametersKey, "StopTimeout", 1);
             FakeJvm().creates = true;
             FakeJvm().main = FakeMainWaits;
             FakeJvm().systemExit = FakeExitWaits;
         },
         StopOnceRunning,
         {StartPending1, Running, {SERVICE_STOP_PENDING, 2}, Heartbeats(), Stopped(0, 0)},
         {W("The Java application did not stop within 1 s; it is ended.")}, 0},
        /* The stop waits for the creation, which never returns: the stop's
         * limit ends the run. */
        {"stop meets a creation that does not return",
         [] {
             AddFakeRuntime();
             winsim_registry_set_dword(ParametersKey, "StopTimeout", 1);
             FakeJvm().createWaits = true;
             FakeJvm().creates = true;
         },
         StopOnceCreating, {StartPending1, {SERVICE_STOP_PENDING, 2}, Heartbeats(), Stopped(0, 0)},
         {W("The Java application did not stop within 1 s; it is ended.")}, 0},
        {"first report fails", [] { winsim_fail("SetServiceStatus", ERROR_INVALID_HANDLE); }, nullptr,
         {Stopped(ERROR_INVALID_HANDLE, 0)}, {E("SetServiceStatus")}, 1},
        {"running report fails",
         [] {
             AddFakeRuntime();
             FakeJvm().creates = true;
             winsim_fail("SetServiceStatus", ERROR_INVALID_HANDLE, 1, 1);
         },
         nullptr, {StartPending1, Stopped(ERROR_INVALID_HANDLE, 0)}, {E("SetServiceStatus")}, 1},
        {"no thread for the heartbeat", [] { winsim_fail("_beginthread", ERROR_NOT_ENOUGH_MEMORY); }, nullptr,
         {StartPending1, Stopped(ERROR_NOT_ENOUGH_MEMORY, 0)}, {}, 1},
        /* The output capture's three events come first. */
        {"no stop event", [] { winsim_fail("CreateEventA", ERROR_NOT_ENOUGH_MEMORY, 3, 1); }, nullptr,
         {StartPending1, Stopped(ERROR_NOT_ENOUGH_MEMORY, 0)}, {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRunEnd(
            c.exitCode,
            [&] {
                c.prepare();
                StartService();
                if (c.drive)
                    c.drive();
            },
            [&] {
                ExpectReports(c.reports);
                EXPECT_EQ(TypedEntries(), c.logged);
            });
    }
}

/* The reports of a whole life: start-pending with a heartbeat while the VM
 * is created, running only once main is about to be called, stop-pending
 * with a heartbeat while Java ends, stopped with 0. */
TEST_F(ServiceRun, WholeLifeReports)
{
    ExpectRunEnd(
        0,
        [] {
            AddFakeRuntime();
            FakeJvm().creates = true;
            FakeJvm().createWaits = true;
            FakeJvm().main = FakeMainWaits;
            FakeJvm().systemExit = FakeExitWaits;
            StartService();
            ASSERT_TRUE(FakeJvmWaitReached(FakeGateCreate));
            /* Two heartbeats while the VM is being created. */
            ASSERT_TRUE(WaitUntil([] { return Reports().size() >= 3; }));
            EXPECT_FALSE(winsim_scm_wait_for_state(SERVICE_RUNNING, 0));
            FakeJvmOpen(FakeGateCreate);
            ASSERT_TRUE(FakeJvmWaitReached(FakeGateMain));
            std::vector<SERVICE_STATUS> atMain = Reports();
            ASSERT_FALSE(atMain.empty());
            EXPECT_EQ(atMain.back().dwCurrentState, SERVICE_RUNNING);
            ASSERT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_STOP, 10000));
            ASSERT_TRUE(FakeJvmWaitReached(FakeGateExit));
            /* Two heartbeats while Java ends. */
            size_t atStop = Reports().size();
            ASSERT_TRUE(WaitUntil([&] { return Reports().size() >= atStop + 2; }));
            FakeJvmOpen(FakeGateExit);
        },
        [] {
            ExpectReports({StartPending1, Heartbeats(), Running, {SERVICE_STOP_PENDING, 0},
                           Heartbeats(), Stopped(0, 0)});
            EXPECT_TRUE(LoggedTexts().empty());
            EXPECT_EQ(FakeJvmSystemExitCalls(), 1);
            EXPECT_EQ(FakeJvmDaemonAttaches(), 1);
        });
}

/* Every step of the start is watched from the first: while one hangs (a
 * registry that does not answer, an environment entry, a log folder on a
 * share that does not answer), the heartbeat raises the checkpoint and
 * StartTimeout, or its default before the settings are read, ends the
 * start. The clock moves only as the test moves it. */
TEST_F(ServiceRun, AStartStepThatHangsIsWatched)
{
    const std::string missingFolder = testing::TempDir() + "kv-watched-" + std::to_string(getpid()) + "/logs";
    struct Case {
        const char *name;
        const char *held;
        std::function<void()> prepare;
        DWORD limitS;
    } cases[] = {
        {"the stored arguments", "RegOpenKeyExA", [] {}, DefaultStartTimeoutS},
        {"an Environment entry", "SetEnvironmentVariableA",
         [] {
             const char entries[] = "KV_WATCHED=1\0";
             winsim_registry_set(ParametersKey, "Environment", REG_MULTI_SZ, entries, sizeof entries);
         },
         2},
        {"the log folder", "CreateDirectoryA",
         [&] { winsim_registry_set_string(ParametersKey, "LogPath", missingFolder.c_str()); }, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRunEnd(
            1,
            [&] {
                winsim_hold_ticks(true);
                if (c.limitS != DefaultStartTimeoutS)
                    winsim_registry_set_dword(ParametersKey, "StartTimeout", c.limitS);
                c.prepare();
                winsim_hold_calls(c.held, true);
                StartService();
                ASSERT_TRUE(winsim_wait_held_call(c.held, 10000));
                winsim_advance_ticks(HeartbeatIntervalMs);
                ASSERT_TRUE(WaitUntil([] { return Reports().size() >= 2; }));
                winsim_advance_ticks(c.limitS * 1000 - HeartbeatIntervalMs);
            },
            [&] {
                ExpectReports({StartPending1, Heartbeats(), Stopped(ERROR_SERVICE_REQUEST_TIMEOUT, 0)});
                EXPECT_EQ(LoggedTexts(), Logged({"The Java application did not start within " +
                                                  std::to_string(c.limitS) + " s."}));
                EXPECT_TRUE(winsim_wait_held_call(c.held, 0)) << "the step still hangs";
            });
    }
}

/* After the stopped report the dispatcher returns to main, while the
 * thread that reported it goes on to end the process with the run's code
 * (and Java may still run): main waits for it and never returns, since its
 * return would be the C runtime's exit(0). */
std::atomic<DWORD> &MainThread = *new std::atomic<DWORD>{0};
std::atomic<bool> &MainReturned = *new std::atomic<bool>{false};

TEST_F(ServiceRun, MainLeavesTheProcessToTheEndingThread)
{
    ExpectRunEnd(
        3,
        [] {
            AddFakeRuntime();
            FakeJvm().creates = true;
            FakeJvm().main = FakeMainExits;
            FakeJvm().mainExitCode = 3;
            winsim_scm_expect_start("Korvane");
            Detached([] {
                static char program[] = "korvane";
                static char *argv[] = {program, nullptr};
                MainThread = GetCurrentThreadId();
                KorvaneMain(1, argv);
                MainReturned = true;
            });
        },
        [] {
            ASSERT_TRUE(WaitUntil([] {
                return !winsim_scm_dispatcher_running() && (MainReturned || winsim_thread_kept(MainThread));
            }));
            EXPECT_FALSE(MainReturned) << "main returned after the dispatcher";
            ExpectReports({StartPending1, Running, Stopped(ERROR_SERVICE_SPECIFIC_ERROR, 3)});
        });
}

/* What the launcher sees of the stored arguments, copied inside
 * JNI_CreateJavaVM while it still reads them. */
struct Seen {
    // The thread that creates the VM fills the fields and the checks read them, so both sides take
    // this lock.
    std::mutex mutex;
    Strings options;
    Strings appArguments;
    // Stays as it is when the host has no working directory, which keeps that apart from an empty
    // one.
    std::string workingDirectory = "<none>";
};
// Allocated and not destroyed, so no destructor runs on it at process exit while another thread
// may still hold the lock. Nothing clears it either: the options are appended, and each run has to
// start with an empty one.
Seen &Launcher = *new Seen;

void SeeArguments(jint count, const JavaVMOption *options)
{
    std::lock_guard<std::mutex> guard(Launcher.mutex);
    for (jint i = 0; i < count; i++)
        Launcher.options.push_back(options[i].optionString);
    // Read inside the creation call because HostState is valid at that moment; the strings are
    // copied, so the checks don't depend on how long the host keeps its own.
    Launcher.appArguments = ListStrings(HostState.appArguments.count, HostState.appArguments.items);
    // Building a std::string from a null pointer is undefined, hence the test.
    if (HostState.workingDirectory != nullptr)
        Launcher.workingDirectory = HostState.workingDirectory;
}

/* Runs the service up to the VM's creation, which fails, and checks what
 * the launcher got: the VM options and then the host's own (the error report's place and the hooks), the
 * application arguments and the working directory. */
void ExpectLauncherSees(const std::function<void()> &store, const Strings &options, const Strings &appArguments,
                        const std::string &workingDirectory, int argc = 0, const char *const *argv = nullptr)
{
    ExpectRunEnd(
        1,
        [&] {
            store();
            AddFakeRuntime();
            // The hook is called even though the creation then fails. No case sets creates, which
            // is why each of these runs ends with 1.
            FakeJvmOnCreate = SeeArguments;
            // Captured by value, so the lambda doesn't depend on this function's parameters. Only
            // the pointer argv is copied, though: the caller's array has to last as long as the
            // dispatcher uses it.
            Detached([=] { RunDispatcher(ServiceEntry, argc, argv); });
        },
        [&] {
            Strings withHooks = ServiceVmOptions(options);
            std::lock_guard<std::mutex> guard(Launcher.mutex);
            EXPECT_EQ(Launcher.options, withHooks);
            EXPECT_EQ(Launcher.appArguments, appArguments);
            EXPECT_EQ(Launcher.workingDirectory, workingDirectory);
            // Shows that the run got as far as the creation and that no word was said about the
            // stored arguments on the way.
            EXPECT_EQ(LoggedTexts(), Logged({"Cannot create Java VM.\n"}));
        });
}

TEST_F(ServiceRun, UnusableAppParametersMeanNoArguments)
{
    struct Case {
        const char *name;
        std::function<void()> store;
    } cases[] = {
        {"missing value", [] { winsim_registry_set_string(ParametersKey, "Other", "-Xmx64m"); }},
        {"missing key", [] {}},
        {"empty value", [] { winsim_registry_set_string(ParametersKey, "AppParameters", ""); }},
        {"only tabs", [] { winsim_registry_set_string(ParametersKey, "AppParameters", "\t\t"); }},
        {"8193 bytes", [] {
             // 8192 characters and the NUL make 8193 bytes, one more than the longest value that
             // StoredArgumentsReachTheHost sees accepted.
             winsim_registry_set_string(ParametersKey, "AppParameters", std::string(8192, 'a').c_str());
         }},
        {"REG_DWORD", [] { winsim_registry_set_dword(ParametersKey, "AppParameters", 7); }},
        {"query fails", [] {
             // A usable value is stored first, so the failing query alone accounts for the empty
             // lists.
             winsim_registry_set_string(ParametersKey, "AppParameters", "-Xmx64m\trun");
             winsim_fail("RegQueryValueExA", ERROR_ACCESS_DENIED);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectLauncherSees(c.store, {}, {}, "<none>");
    }
}

TEST_F(ServiceRun, StoredArgumentsReachTheHost)
{
    // "-Xmx1m" and its tab take 7 characters, and 8184 more fill up the 8191. With the NUL the
    // value is 8192 bytes.
    const std::string longest = "-Xmx1m\t" + std::string(8191 - 7, 'b');
    // An array rather than a pointer, so that sizeof gives the length of the text with its NUL.
    const char expand[] = "-Dhome=%HOME%\trun";
    struct Case {
        const char *name;
        std::function<void()> store;
        Strings vmOptions;
        Strings appArguments;
        std::string workingDirectory;
    } cases[] = {
        {"three fields", [] { winsim_registry_set_string(ParametersKey, "AppParameters", "-Xmx64m\twrkdir=/\trun"); },
         {"-Xmx64m"}, {"run"}, "/"},
        {"8191 characters", [&] { winsim_registry_set_string(ParametersKey, "AppParameters", longest.c_str()); },
         {"-Xmx1m"}, {std::string(8191 - 7, 'b')}, "<none>"},
        {"REG_EXPAND_SZ unexpanded", [&] {
             winsim_registry_set(ParametersKey, "AppParameters", REG_EXPAND_SZ, expand, sizeof expand);
         }, {"-Dhome=%HOME%"}, {"run"}, "<none>"},
        {"stored without terminator", [] {
             // The 7 bytes are the text alone: 4 for "-Xrs", 1 for the tab, 2 for "go". The
             // registry may hold a string without its NUL, so the host has to add one before it
             // splits the text.
             winsim_registry_set(ParametersKey, "AppParameters", REG_SZ, "-Xrs\tgo", 7);
         }, {"-Xrs"}, {"go"}, "<none>"},
        {"20 VM options and the hooks", [] {
             std::string twenty;
             for (int i = 0; i < 20; i++)
                 twenty += "-Dk" + std::to_string(i) + "=v\t";
             winsim_registry_set_string(ParametersKey, "AppParameters", (twenty + "run").c_str());
         }, [] {
             // Called on the spot to build the expected list. It has the same 20 options without
             // their tabs; "run" belongs to the application arguments.
             Strings twenty;
             for (int i = 0; i < 20; i++)
                 twenty.push_back("-Dk" + std::to_string(i) + "=v");
             return twenty;
         }(), {"run"}, "<none>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectLauncherSees(c.store, c.vmOptions, c.appArguments, c.workingDirectory);
    }
}

TEST_F(ServiceRun, StartParametersAreIgnored)
{
    // Static, since the dispatcher gets just the pointer. Each string would show up if it were
    // read: as a VM option, as the working directory or as an application argument.
    static const char *const startParameters[] = {"-Xmx1g", "wrkdir=C:\\other", "start"};
    ExpectLauncherSees([] { winsim_registry_set_string(ParametersKey, "AppParameters", "stored"); }, {}, {"stored"},
                       "<none>", 3, startParameters);
}

TEST_F(ServiceRun, FailedHandlerRegistrationReportsNothing)
{
    winsim_fail("RegisterServiceCtrlHandlerA", ERROR_SERVICE_DOES_NOT_EXIST);
    // Runs on the test's own thread, not through ExpectRunEnd, because this entry has to return
    // and leave the process alive.
    EXPECT_TRUE(RunDispatcher(ServiceEntry));
    EXPECT_TRUE(Reports().empty());
    // Counted as well as listed: without a registered handler there is no handle to report with,
    // so not even a failing call may be made.
    EXPECT_EQ(winsim_call_count("SetServiceStatus"), 0);
    EXPECT_TRUE(winsim_eventlog_entries().empty());
    EXPECT_FALSE(winsim_process_ended());
}

/* Console runs end the process too, with the same exit codes, and say
 * nothing to a service control manager. */
TEST_F(ServiceRun, ConsoleRunsEndTheProcess)
{
    struct Case {
        const char *name;
        std::function<void()> prepare;
        Strings arguments;
        std::string output;
        UINT exitCode;
        bool nothingStarted = false;  /* no thread started but the heartbeat, no argument copied */
    } cases[] = {
        {"nothing after the option", [] {}, {}, std::string(NoRuntimeMessage) + "\n", 1},
        {"no stop event", [] { winsim_fail("CreateEventA", ERROR_NOT_ENOUGH_MEMORY); },
         {"-Xmx64m", "wrkdir=C:\\srv", "run"}, "", 1, true},
        {"main returns", [] {
             AddFakeRuntime();
             FakeJvm().creates = true;
         }, {"run"}, "The Java application ended with exit code 0.\n", 0},
        {"StartTimeout is read in console mode too", [] {
             AddFakeRuntime();
             winsim_registry_set_dword(ParametersKey, "StartTimeout", 1);
             FakeJvm().createWaits = true;
         }, {"run"}, "The Java application did not start within 1 s.\n", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRunEnd(
            c.exitCode,
            [&] {
                ConsoleMode = 1;
                c.prepare();
                testing::internal::CaptureStdout();
                Detached([&] {
                    Vector vector(c.arguments);
                    RunHost(vector.count(), vector.data());
                });
            },
            [&] {
                EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
                EXPECT_EQ(winsim_call_count("SetServiceStatus"), 0);
                EXPECT_TRUE(winsim_eventlog_entries().empty());
                if (c.nothingStarted) {
                    EXPECT_EQ(winsim_call_count("_beginthread"), 1);
                    EXPECT_EQ(winsim_call_count("GlobalAlloc"), 0);
                }
            });
    }
}

/* A console run has the host's console handler in place before it prints
 * its first line: a Ctrl+C that comes as the line goes out is the host's
 * stop, which ends the run with 0 (here before any VM), and the line is out
 * once. */
TEST_F(ServiceRun, ConsoleHandlerIsInPlaceBeforeTheFirstLine)
{
    ExpectRunEnd(
        0,
        [] {
            ConsoleMode = 1;
            AddFakeRuntime();
            /* Without a handler the event is only recorded, unhandled. */
            winsim_console_set_default_action(WinsimDefaultRecord);
            winsim_console_set_std_console(1, 0);
            winsim_hold_calls("WriteFile", true);
            testing::internal::CaptureStdout();
            Detached([] {
                static Vector *argv = new Vector({"korvane", "-c", "run"});
                RunInConsole(static_cast<int>(argv->count()), argv->data());
            });
            ASSERT_TRUE(winsim_wait_held_call("WriteFile", 10000));
            EXPECT_EQ(winsim_console_handler_count(), 1) << "the host's handler as the first line goes out";
            EXPECT_TRUE(winsim_console_event_wait(CTRL_C_EVENT)) << "Ctrl+C as the first line goes out";
            winsim_hold_calls("WriteFile", false);
        },
        [] {
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "Running Korvane Server.\n");
            EXPECT_EQ(winsim_call_count("WriteFile"), 1);
        });
}

/* StartTimeout and StopTimeout: REG_DWORD seconds from 1 to 86400, anything
 * else the default, in console mode as in service mode. */
TEST_F(ServiceRun, TimeoutSettings)
{
    // Four bytes holding 7, a value within the bounds, so that nothing but the type REG_BINARY can
    // be the reason for refusing it.
    const DWORD four = 7;
    struct Case {
        const char *name;
        std::function<void(const char *)> store;
        // What is expected when the value is stored as StartTimeout; the next field is for
        // StopTimeout. The case "1" thus gives 1 and 30 s first, then 120 and 1 s.
        DWORD start;
        DWORD stop;
    } cases[] = {
        {"missing", [](const char *) {}, 120, 30},
        {"REG_SZ", [](const char *name) { winsim_registry_set_string(ParametersKey, name, "7"); }, 120, 30},
        {"REG_BINARY of 4 bytes",
         [&](const char *name) { winsim_registry_set(ParametersKey, name, REG_BINARY, &four, sizeof four); }, 120, 30},
        {"0", [](const char *name) { winsim_registry_set_dword(ParametersKey, name, 0); }, 120, 30},
        {"1", [](const char *name) { winsim_registry_set_dword(ParametersKey, name, 1); }, 1, 1},
        {"86400", [](const char *name) { winsim_registry_set_dword(ParametersKey, name, 86400); }, 86400, 86400},
        {"86401", [](const char *name) { winsim_registry_set_dword(ParametersKey, name, 86401); }, 120, 30},
        {"in the service's key, not Parameters",
         [](const char *name) { winsim_registry_set_dword(ServicesKey, name, 5); }, 120, 30},
    };
    for (int console : {0, 1}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (console ? ", console" : ""));
            // The mode is set after the reset, so that the reset can't undo it.
            winsim_reset();
            ConsoleMode = console;
            for (const char *name : {"StartTimeout", "StopTimeout"}) {
                SCOPED_TRACE(name);
                // Only one of the two settings is stored at a time, and the other must then show
                // its default. A reader that mixed up the names would fail here.
                winsim_registry_clear();
                c.store(name);
                HostSettings settings;
                // Garbage in each byte makes a field the reader forgot to fill differ from its
                // expected number.
                memset(&settings, 0x5A, sizeof settings);
                ReadHostSettings(&settings);
                bool start = strcmp(name, "StartTimeout") == 0;
                EXPECT_EQ(settings.startTimeoutS, start ? c.start : 120u);
                EXPECT_EQ(settings.stopTimeoutS, start ? 30u : c.stop);
            }
            EXPECT_EQ(winsim_registry_open_key_count(), 0);
        }
    }
}

}  // namespace
