/* Java's output in service mode: the standard handles become pipes whose data goes to log files. */
#ifndef KORVANE_CAPTURE_H
#define KORVANE_CAPTURE_H

#include <stdarg.h>
#include <stdio.h>
#include <windows.h>
#include <jni.h>

/* Points the standard output and error handles at pipes and starts one
 * copier thread per pipe, which appends what arrives to
 * <folder>\<ServiceName>-stdout.log and -stderr.log. Called once, before
 * the runtime library is loaded (the VM takes the handles as it finds them
 * then). logPath and logPathType are the LogPath setting (type REG_NONE:
 * missing, so the default folder beside the executable); an empty folder
 * turns the capture off. Returns 0, also when the capture could not be set
 * up (that is logged and the run goes on without it), or after logging why
 * the Win32 error that ends the run: the folder does not fit its buffers. */
DWORD StartOutputCapture(const char *logPath, DWORD logPathType, DWORD maxBytes, DWORD keepFiles);

/* 1 once the capture runs: the launch then adds ErrorFileOption (unless the
 * options name an error file already) and the vfprintf hook. */
int IsOutputCaptured(void);

/* "-XX:ErrorFile=<folder>\hs_err_pid%p.log", for the VM's crash report. */
char *ErrorFileOption(void);

/* The VM's vfprintf hook: the VM's own messages, formatted, go to the
 * standard error log whatever C runtime the VM uses. */
jint JNICALL PrintVmMessage(FILE *stream, const char *format, va_list arguments);

/* Lets the copiers copy what is still in the pipes, for at most LogDrainMs;
 * after it they copy nothing more. Called once, by the thread that ends the
 * process, before the stopped report. Nothing when no capture runs. */
void DrainOutputCapture(void);

#endif
