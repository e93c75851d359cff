/* Shared pieces of the real-VM scenarios: the simulated registry entry of the
 * installed runtime, the record file that the Java fixtures write, the
 * host's messages and service reports, and a run of the host in console or
 * service mode.
 *
 * Every scenario runs in a process of its own (a process can create one VM).
 * A run ends with ExitProcess, from the VM's exit hook, the launcher or the
 * heartbeat: the test program's exit handler takes the code and a copy of
 * the record file as they were at that moment, and winsim keeps every host
 * thread frozen from then on. After the end a test reads winsim's records,
 * files and its own copies only, never the host's state; the test program
 * ends the process with _exit once the test is over, so that neither the
 * frozen threads nor the VM are torn down by static destructors. */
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
/* The same with each entry's type first: "information: ...", "warning: ...",
 * "error: ...", and " (event id 0x...)" after an entry whose identifier is
 * not its type's. */
std::vector<std::string> LoggedEntries();

/* The run goes on as a running one: the process has not ended, main has
 * been called and no stop has been asked for. Whatever handled an event
 * synchronously has then neither stopped nor ended the run. Only before the
 * end: it reads the host's record. */
bool RunGoesOn();

/* Sets a REG_DWORD value of the service's Parameters key (StopTimeout, ...). */
void SetHostSetting(const char *name, DWORD value);
/* Sets a REG_SZ value of the service's Parameters key (ReadyWhen, ...). */
void SetHostSetting(const char *name, const char *text);

/* The service's status reports as a few lines: each run of one pending
 * state is one line, "start-pending accepts=0x0 exit=0/0 hint=3000"; a
 * running or stopped report is a line with its checkpoint,
 * "stopped cp=0 accepts=0x105 exit=1066/3 hint=0". exit= is the Win32 exit
 * code and the service-specific one. The pending reports' checkpoints must
 * rise by one from 1 over the whole run: a line "checkpoint N where M was
 * due" stands in the list where one does not. */
std::vector<std::string> ReportShape();
/* The number of reports with this state. */
int ReportCount(DWORD state);
/* The lines of ReportShape for the usual reports. */
extern const std::string StartPendingLine;
extern const std::string RunningLine;
extern const std::string StopPendingLine;
std::string StoppedLine(DWORD win32ExitCode, DWORD serviceExitCode);

/* The hex that the recorder writes for an argument's bytes. */
std::string Hex(const std::string &bytes);

/* A standard descriptor (standard output by default) redirected to a file
 * while the object lives. */
class OutputCapture {
public:
    explicit OutputCapture(int fd = 1);
    ~OutputCapture();
    /* Everything written so far. */
    std::string Text() const;

private:
    int fd_;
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
    /* The record as it was when the process ended; empty before. */
    std::vector<std::string> RecordAtExit() const;
    bool WaitFor(const std::string &line, DWORD timeoutMs = WaitMs) const { return WaitForLine(record, line, timeoutMs); }
};

/* One run of the host. Console: ConsoleMode 1 and RunHost on a thread of its
 * own with the arguments. Service: ConsoleMode 0, the arguments stored as
 * AppParameters and the service started under winsim's dispatcher. Neither
 * thread ever returns: the run ends with the process. */
class HostRun {
public:
    enum Mode { Console, Service };
    HostRun(Mode mode, const std::vector<std::string> &arguments);
    ~HostRun();
    /* The run has ended: ExitProcess has been called. */
    bool WaitEnded(DWORD timeoutMs = WaitMs);
    bool Ended() const;
    /* The code given to ExitProcess; valid once ended. */
    UINT ExitCode() const;
    /* Asks the run to stop as its mode does: StopHost for a console run, a
     * stop control for a service. Only before the end. */
    void RequestStop();

private:
    Mode mode_;
    std::vector<std::string> storage_;
    std::vector<char *> vector_;
    std::thread thread_;
};

/* The log folder of RunServiceWithLogs, and its standard error log's lines
 * (winsim takes the path as it is: "<folder>\Korvane-stderr.log" is a
 * file of that name beside the folder). */
std::string LogFolder();
std::vector<std::string> StderrLog();
std::vector<std::string> StdoutLog();

/* A service run to its end with Java's output captured in LogFolder() (the
 * LogPath setting). winsim's descriptors follow the standard handles, as a
 * VM's C runtime takes the handles it finds, so that the real VM's
 * System.out and System.err reach the host's pipes; ticks stand still, so
 * that the end's copy waits as long as the copiers need (its bound has a
 * unit test of its own), and no limit ends the run. The test program's
 * descriptors are its own again when this returns. `drive`, when given,
 * runs while the run goes on. Returns whether the run ended, with the code
 * ExitProcess got in *exitCode. */
bool RunServiceWithLogs(const std::vector<std::string> &arguments, UINT *exitCode,
                        const std::function<void(HostRun &)> &drive = nullptr);

}  // namespace kvtest

#endif
