/* Console output for the examples through the Win32 API alone (wvsprintfA, WriteFile), so that
 * they build also with a toolchain that has no C runtime; and the report of a failed call.
 * C and C++ alike. */
#ifndef QUARNFDAPI_EXAMPLES_PRINT_H
#define QUARNFDAPI_EXAMPLES_PRINT_H

#include <windows.h>

#include <stdarg.h>

/* printf-style, for the conversions wsprintf knows (%lu, %lX, %s, %02X, ...); at most 1023
 * characters a call. */
static inline void Print(const char* format, ...) {
    char text[1024];
    va_list arguments;
    int length;
    DWORD written = 0;
    va_start(arguments, format);
    length = wvsprintfA(text, format, arguments);
    va_end(arguments);
    if (length > 0) {
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)length, &written, NULL);
    }
}

/* Non-zero for status 0; otherwise prints which call failed with what. */
static inline int Succeeded(const char* call, DWORD status) {
    if (status == 0) return 1;
    Print("%s failed: status %lu\n", call, status);
    return 0;
}

/* {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} */
static inline void PrintGuid(const GUID* guid) {
    Print("{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid->Data1, guid->Data2,
          guid->Data3, guid->Data4[0], guid->Data4[1], guid->Data4[2], guid->Data4[3],
          guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7]);
}

#endif
