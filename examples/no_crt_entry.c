/* The programs' entry point when the toolchain brings no C runtime start-up code (clang in MSVC
 * mode without Visual C++'s libraries): nothing to set up, main's result is the exit code. With
 * Visual C++ or mingw-w64 the runtime's own entry point calls main instead. A C source, so that
 * C and C++ programs alike can add it. */
#include <windows.h>

int main(void);

void mainCRTStartup(void) { ExitProcess((UINT)main()); }
