// Windows build: the platform's own headers, which quarnfdapi.h expects to come first.
#ifndef OVIXCTL_PLATFORM_HEADERS_H
#define OVIXCTL_PLATFORM_HEADERS_H
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
