/* winsim's declaration of the CRT directory change. */
#ifndef WINSIM_DIRECT_H
#define WINSIM_DIRECT_H

/* Returns 0, or -1 with errno set. */
int _chdir(const char *path);

#endif
