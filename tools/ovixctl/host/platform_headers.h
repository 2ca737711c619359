// Host build: the Win32 types come from the emulation.
#ifndef OVIXCTL_PLATFORM_HEADERS_H
#define OVIXCTL_PLATFORM_HEADERS_H
#include <win32emu/types.h>
#endif
