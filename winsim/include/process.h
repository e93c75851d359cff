/* winsim's declaration of the CRT thread starter. */
#ifndef WINSIM_PROCESS_H
#define WINSIM_PROCESS_H

#include <stdint.h>

#ifndef __cdecl
#define __cdecl
#endif

/* Starts start(arg) on a new thread; returns its handle, or (uintptr_t)-1
 * with errno set. As with the CRT, the handle is closed when the thread
 * ends: do not close or wait on it. stackSize is ignored. */
uintptr_t _beginthread(void (__cdecl *start)(void *), unsigned stackSize, void *arg);

#endif
