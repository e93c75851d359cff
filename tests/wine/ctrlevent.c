/* ctrlevent: sends console control events to a program that shares its console.
 *
 *   ctrlevent <report file> <program> [args...]
 *
 * Starts the program as a child in this console (standard input NUL,
 * standard output and error inherited, so they are the child's alone), writes
 * "pid=<child pid>" to the report file, waits until the child has joined the
 * console ("attached=<pid>"), then reads commands from standard input, one a
 * line:
 *
 *   c        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)
 *   break    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)
 *
 * and reports "sent=<command>" after each. When the child ends, it reports
 * "exit=<child's exit code>" and ends too, whatever is left of its input.
 * Group 0 is every process of the console, this one included: it lets both
 * events pass. The child is in a job that ends it when this process ends, so
 * that killing the tool never leaves the child behind.
 *
 * Each event also reaches this process, on a thread that Wine starts for
 * its handler. The tool ends only once that thread has ended, and it never
 * ends while the sender is anywhere but its wait for input: Wine 8's
 * ExitProcess ends the other threads wherever they are, and one ended while
 * it held a lock of the process (its heap's, the C runtime's) leaves the
 * exit waiting for that lock for ever, until the Wine server ends the
 * process by SIGKILL half a second after the exit began (or the thread dies
 * in its start-up and takes the process with it, SIGSEGV). An event is
 * therefore reported "sent" once this process's own handler thread for it
 * has ended, and the next command is read only then.
 *
 * This is how the tests stop a console run of a 64-bit program: Wine turns
 * SIGINT into CTRL_C_EVENT only for 32-bit processes.
 *
 * Exit status 0 once the child has ended; otherwise "error=<code>" is
 * reported and the status is 1. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

enum {
    CommandLineCapacity = 32768,
    InputLineCapacity = 64,
    ConsoleListCapacity = 64, /* processes of the console: this one, the child, Wine's helpers */
    AttachPollMs = 1          /* interval of the wait for the child to join the console */
};

static FILE *Report;
static HANDLE Input;       /* the standard input the tool was started with */

/* The sender and the end of the tool. Guard protects Ending and Sending:
 * once Ending is set no event is sent, and while Sending is set an event
 * is under way; SendDone is set when it is over (reported, and this
 * process's handler thread for it ended). */
static CRITICAL_SECTION Guard;
static int Ending, Sending;
static HANDLE SendDone;

/* This process's handler for an event: HandlerRan is set once it has run,
 * HandlerThread is the thread it ran on. Only the handler writes
 * HandlerThread, and only the sender reads it, after HandlerRan. */
static HANDLE HandlerRan;
static HANDLE HandlerThread;

static void Say(const char *key, unsigned long value, const char *text)
{
    if (text)
        fprintf(Report, "%s=%s\n", key, text);
    else
        fprintf(Report, "%s=%lu\n", key, value);
    fflush(Report);
}

static int Fail(const char *what)
{
    DWORD code = GetLastError();
    Say("error", code, NULL);
    fprintf(stderr, "ctrlevent: %s failed (%lu)\n", what, (unsigned long)code);
    return 1;
}

/* This process stays: it has to report the child's end. Runs on a thread
 * of its own, which the sender waits for. */
static BOOL WINAPI IgnoreEvent(DWORD type)
{
    (void)type;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &HandlerThread,
                         SYNCHRONIZE, FALSE, 0))
        HandlerThread = NULL;
    SetEvent(HandlerRan);
    return TRUE;
}

/* Waits until the child is one of the console's processes: an event sent
 * before then, while Wine is still starting it, never reaches it. Returns 0
 * when the child ended first. */
static int WaitUntilAttached(HANDLE process, DWORD pid)
{
    for (;;) {
        DWORD list[ConsoleListCapacity];
        DWORD count = GetConsoleProcessList(list, ConsoleListCapacity);
        for (DWORD i = 0; i < count && i < ConsoleListCapacity; i++) {
            if (list[i] == pid)
                return 1;
        }
        if (WaitForSingleObject(process, AttachPollMs) == WAIT_OBJECT_0)
            return 0;
    }
}

/* Reads one line of standard input into line, without its line end.
 * Returns 0 at the end of the input. Reads with ReadFile, a byte at a time,
 * so that the wait for input holds no lock of the C runtime: the tool may
 * end while this thread waits here. A line longer than the buffer is cut. */
static int ReadLine(char *line, size_t capacity)
{
    size_t n = 0;
    for (;;) {
        char c;
        DWORD got;
        if (!ReadFile(Input, &c, 1, &got, NULL) || got == 0) {
            line[n] = '\0';
            return n > 0;
        }
        if (c == '\n') {
            line[n] = '\0';
            return 1;
        }
        if (c != '\r' && n + 1 < capacity)
            line[n++] = c;
    }
}

/* Begins a send: returns 0 once the tool is ending. */
static int BeginSend(void)
{
    int go;
    EnterCriticalSection(&Guard);
    go = !Ending;
    if (go) {
        Sending = 1;
        ResetEvent(SendDone);
    }
    LeaveCriticalSection(&Guard);
    return go;
}

static void EndSend(void)
{
    EnterCriticalSection(&Guard);
    Sending = 0;
    SetEvent(SendDone);
    LeaveCriticalSection(&Guard);
}

/* Sends one event and waits until this process's own handler thread for
 * it has ended. */
static void Send(DWORD event, const char *command)
{
    ResetEvent(HandlerRan);
    if (!GenerateConsoleCtrlEvent(event, 0)) {
        Fail("GenerateConsoleCtrlEvent");
        return;
    }
    WaitForSingleObject(HandlerRan, INFINITE);
    if (!HandlerThread || WaitForSingleObject(HandlerThread, INFINITE) != WAIT_OBJECT_0) {
        Fail("waiting for the handler thread");
        return;
    }
    CloseHandle(HandlerThread);
    HandlerThread = NULL;
    Say("sent", 0, command);
}

/* Reads the commands of standard input and sends their events, until the
 * input ends or the tool does. */
static DWORD WINAPI SendEvents(void *unused)
{
    char input[InputLineCapacity];
    (void)unused;
    while (ReadLine(input, sizeof input)) {
        DWORD event;
        if (strcmp(input, "c") == 0)
            event = CTRL_C_EVENT;
        else if (strcmp(input, "break") == 0)
            event = CTRL_BREAK_EVENT;
        else
            continue;
        if (!BeginSend())
            break;
        Send(event, input);
        EndSend();
    }
    return 0;
}

/* Stops the sender: no event is sent from now on, and one under way is
 * over when this returns. */
static void StopSending(void)
{
    int sending;
    EnterCriticalSection(&Guard);
    Ending = 1;
    sending = Sending;
    LeaveCriticalSection(&Guard);
    if (sending)
        WaitForSingleObject(SendDone, INFINITE);
}

/* Appends one argument, quoted as the C runtime splits it again. Returns 0
 * when it does not fit. */
static int AppendArgument(char *line, size_t capacity, size_t *length, const char *argument)
{
    size_t n = *length;
    size_t backslashes = 0;
    const char *p;

#define PUT(c) do { if (n + 1 >= capacity) return 0; line[n++] = (c); } while (0)
    if (n > 0)
        PUT(' ');
    PUT('"');
    for (p = argument; *p; p++) {
        if (*p == '\\') {
            backslashes++;
            continue;
        }
        /* Backslashes before a quote are doubled, and the quote escaped. */
        for (; backslashes > 0; backslashes--) {
            PUT('\\');
            if (*p == '"')
                PUT('\\');
        }
        if (*p == '"')
            PUT('\\');
        PUT(*p);
    }
    /* Backslashes before the closing quote are doubled. */
    for (; backslashes > 0; backslashes--) {
        PUT('\\');
        PUT('\\');
    }
    PUT('"');
#undef PUT
    line[n] = '\0';
    *length = n;
    return 1;
}

int main(int argc, char **argv)
{
    static char commandLine[CommandLineCapacity];
    size_t length = 0;
    STARTUPINFOA startup;
    PROCESS_INFORMATION child;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE nul, output, error, job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    DWORD code;
    int i;

    if (argc < 3) {
        fprintf(stderr, "usage: ctrlevent <report file> <program> [args...]\n");
        return 2;
    }
    Report = fopen(argv[1], "wb");
    if (!Report) {
        fprintf(stderr, "ctrlevent: cannot open %s\n", argv[1]);
        return 1;
    }
    commandLine[0] = '\0';
    for (i = 2; i < argc; i++) {
        if (!AppendArgument(commandLine, sizeof commandLine, &length, argv[i])) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return Fail("command line");
        }
    }
    /* The console Wine gives a program started without a terminal (as in
     * the tests) refuses GenerateConsoleCtrlEvent (ERROR_INVALID_ACCESS);
     * one of its own takes it. The standard handles from before are what
     * the child inherits. */
    Input = GetStdHandle(STD_INPUT_HANDLE);
    output = GetStdHandle(STD_OUTPUT_HANDLE);
    error = GetStdHandle(STD_ERROR_HANDLE);
    InitializeCriticalSection(&Guard);
    SendDone = CreateEventA(NULL, TRUE, TRUE, NULL);
    HandlerRan = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!SendDone || !HandlerRan)
        return Fail("CreateEventA");
    FreeConsole();
    if (!AllocConsole())
        return Fail("AllocConsole");
    if (!SetConsoleCtrlHandler(IgnoreEvent, TRUE))
        return Fail("SetConsoleCtrlHandler");

    nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, NULL);
    if (nul == INVALID_HANDLE_VALUE)
        return Fail("CreateFileA(NUL)");
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = output;
    startup.hStdError = error;
    job = CreateJobObjectA(NULL, NULL);
    if (!job) {
        CloseHandle(nul);
        return Fail("CreateJobObjectA");
    }
    memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(nul);
        return Fail("SetInformationJobObject");
    }
    /* Suspended until it is in the job, so that nothing of it runs outside. */
    if (!CreateProcessA(NULL, commandLine, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &startup, &child)) {
        CloseHandle(nul);
        return Fail("CreateProcessA");
    }
    CloseHandle(nul);
    if (!AssignProcessToJobObject(job, child.hProcess)) {
        TerminateProcess(child.hProcess, 1);
        return Fail("AssignProcessToJobObject");
    }
    ResumeThread(child.hThread);
    CloseHandle(child.hThread);
    Say("pid", child.dwProcessId, NULL);
    if (WaitUntilAttached(child.hProcess, child.dwProcessId))
        Say("attached", child.dwProcessId, NULL);

    if (!CreateThread(NULL, 0, SendEvents, NULL, 0, NULL))
        Fail("CreateThread");
    if (WaitForSingleObject(child.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(child.hProcess, &code)) {
        int failed = Fail("waiting for the child");
        CloseHandle(child.hProcess);
        StopSending();
        return failed;
    }
    CloseHandle(child.hProcess);
    StopSending();
    Say("exit", code, NULL);
    return 0;
}
