/* winsim's declaration of the CRT thread starter. */
#ifndef WINSIM_PROCESS_H
#define WINSIM_PROCESS_H

#include <stdint.h>

#ifndef __cdecl
#define __cdecl
#endif
#ifndef __stdcall
#define __stdcall
#endif

/* Starts start(arg) on a new thread; returns its handle, or (uintptr_t)-1
 * with errno set. As with the CRT, the handle is closed when the thread
 * ends: do not close or wait on it. stackSize is ignored. */
uintptr_t _beginthread(void (__cdecl *start)(void *), unsigned stackSize, void *arg);

/* Starts start(arg) on a new thread; returns its handle, or 0 with errno
 * set. The handle is the caller's: it stays valid after the thread ends,
 * until CloseHandle. Only initFlag 0 (start at once) is supported; security
 * and stackSize are ignored, *threadId (when given) is set to 0. */
uintptr_t _beginthreadex(void *security, unsigned stackSize, unsigned (__stdcall *start)(void *), void *arg,
                         unsigned initFlag, unsigned *threadId);

#endif
