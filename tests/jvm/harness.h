/* Shared pieces of the real-VM scenarios: the simulated registry entry of the
 * installed runtime, the record file that the Java fixtures write, the
 * host's messages, and a run of the host in console or service mode.
 *
 * Every scenario runs in a process of its own (a process can create one VM),
 * and the process ends with _exit once the test is over: a VM that a test
 * leaves behind is never torn down by static destructors. */
#ifndef KORVANE_TESTS_JVM_HARNESS_H
#define KORVANE_TESTS_JVM_HARNESS_H

#include <windows.h>
#include <jni.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

/* Generous: creating a VM takes well under a second here, but CI machines
 * run many scenarios at once. */
constexpr DWORD WaitMs = 30000;

/* A fresh directory for this process, removed when the test program ends. */
std::string TempDir();

/* The class-path directory of a fixture variant ("recorder", "em-ok", ...). */
std::string FixtureDir(const char *variant);

/* The real libjvm.so and the two fake runtime libraries. */
std::string JvmLibraryPath();
std::string FakeRuntimePath();
std::string FakeRuntimeWithoutDefaultArgsPath();

/* Registers a Java 17 runtime whose RuntimeLib is libraryPath. */
void RegisterRuntime(const std::string &libraryPath);

/* Lines of a text file; none when it does not exist. */
std::vector<std::string> ReadLines(const std::string &path);
/* Polls the file until a line satisfies the test; false on timeout. */
bool WaitForLine(const std::string &path, const std::function<bool(const std::string &)> &test,
                 DWORD timeoutMs = WaitMs);
bool WaitForLine(const std::string &path, const std::string &line, DWORD timeoutMs = WaitMs);
/* Lines that start with prefix, in order. */
std::vector<std::string> LinesStartingWith(const std::vector<std::string> &lines, const std::string &prefix);
/* Index of the first line equal to text, or -1. */
int IndexOf(const std::vector<std::string> &lines, const std::string &text);

/* The host's event-log messages, in order, with the "Korvane: " prefix removed. */
std::vector<std::string> LoggedMessages();

/* Waits until the launcher thread has been started and has returned. */
bool WaitLauncherEnded(DWORD timeoutMs = WaitMs);
/* The run is still waiting for a stop: its stop event exists (RunHost has
 * not closed it on its way out) and nothing has signalled it. Whatever
 * handled an event synchronously has then not stopped the run. */
bool RunKeepsWaiting();

/* JNI_GetCreatedJavaVMs of the loaded libjvm.so: the VMs that exist now. */
int CreatedVmCount();

/* The hex that the recorder writes for an argument's bytes. */
std::string Hex(const std::string &bytes);

/* Standard output redirected to a file while the object lives. */
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    /* Everything written so far. */
    std::string Text() const;

private:
    std::string path_;
    int saved_;
};

/* The Java arguments most scenarios start with: the variant's class path and
 * the record file, then the extra arguments. */
struct JavaRun {
    explicit JavaRun(const char *variant, std::vector<std::string> extra = {});
    std::string record;
    std::vector<std::string> arguments;
    std::vector<std::string> Record() const { return ReadLines(record); }
    bool WaitFor(const std::string &line, DWORD timeoutMs = WaitMs) const { return WaitForLine(record, line, timeoutMs); }
};

/* One run of the host. Console: ConsoleMode 1 and RunHost on a thread of its
 * own with the arguments. Service: ConsoleMode 0, the arguments stored as
 * AppParameters and the service started under winsim's dispatcher. */
class HostRun {
public:
    enum Mode { Console, Service };
    HostRun(Mode mode, const std::vector<std::string> &arguments);
    ~HostRun();
    /* The run has ended: RunHost returned (console) or the service reported
     * stopped and its dispatcher returned. */
    bool WaitEnded(DWORD timeoutMs = WaitMs);
    bool Ended() const { return ended_.load(); }
    /* Asks the run to stop as its mode does: StopHost for a console run, a
     * stop control for a service. */
    void RequestStop();

private:
    Mode mode_;
    std::vector<std::string> storage_;
    std::vector<char *> vector_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

}  // namespace kvtest

#endif
