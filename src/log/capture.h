/* Java's output in service mode: the standard handles become pipes whose data goes to log files. */
#ifndef KORVANE_CAPTURE_H
#define KORVANE_CAPTURE_H

#include <stdarg.h>
#include <stdio.h>
#include <windows.h>
#include <jni.h>

/* Makes two pipes and starts one copier thread per pipe, which appends
 * what arrives to <folder>\<ServiceName>-stdout.log and -stderr.log; the
 * logs are opened (and the folder made) at once, and the folder's crash
 * reports but the KeptCrashReports newest are removed. Called once, before the
 * launcher starts. logPath and logPathType are the LogPath setting (type REG_NONE:
 * missing, so the default folder beside the executable); an empty folder
 * turns the capture off. Returns 0, also when the capture could not be set
 * up (that is logged and the run goes on without it), or after logging why
 * the Win32 error that ends the run: the folder does not fit its buffers. */
DWORD StartOutputCapture(const char *logPath, DWORD logPathType, DWORD maxBytes, DWORD keepFiles);

/* Points the standard output and error handles at the pipes, when they
 * are made. The launcher calls it before it loads the runtime library (the
 * VM takes the handles as it finds them then) and after it allocates the
 * service's console, which sets the handles to the console's. */
void RedirectStandardHandles(void);

/* 1 once the handles point at the pipes: the launch then adds ErrorFileOption (unless the
 * options name an error file already) and the vfprintf hook. */
int IsOutputCaptured(void);

/* "-XX:ErrorFile=<folder>\hs_err_pid%p.log", for the VM's crash report. */
char *ErrorFileOption(void);

/* The runtime library, whose imports name the VM's own C runtime: its
 * standard output and error streams are the ones the VM hands to the
 * vfprintf hook. The launcher calls it once the library is loaded, before
 * it creates the VM; the C runtime is looked for at the first message. */
void FindVmStreams(HMODULE runtime);

/* The VM's vfprintf hook: a message for the VM's standard output goes to
 * the standard output log, one for its standard error (or any message, when
 * the VM's C runtime was not found) to the standard error log, and one for
 * another stream of the VM's (a log file of -Xlog) to that stream, through
 * the VM's C runtime. */
jint JNICALL PrintVmMessage(FILE *stream, const char *format, va_list arguments);

/* Tells the copiers that the process ends, and waits (at most LogDrainMs)
 * until each has copied what is still in its pipe, with the unfinished last
 * line, and stopped. It cancels nothing of theirs. Called once, by the
 * thread that ends the process, before the stopped report. Nothing when no
 * capture runs. */
void DrainOutputCapture(void);

/* The folder of a LogPath setting as StartOutputCapture names it, into
 * folder: "" when the setting turns the logs off. Returns 0, the
 * expansion's error, or ERROR_FILENAME_EXCED_RANGE when the folder with its
 * file names does not fit. For the configure command, which runs no
 * capture. */
DWORD FormatLogFolder(const char *logPath, DWORD logPathType, char *folder, size_t capacity);

#endif
