#include "console.h"

#include <io.h>
#include <stdio.h>
#include <windows.h>

namespace ovixctl {
namespace {

volatile LONG interrupted = 0;

BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // The second press goes on to the default handler, which ends the process.
    return InterlockedExchange(&interrupted, 1) == 0 ? TRUE : FALSE;
}

}  // namespace

void CatchInterrupt() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool InterruptRequested() { return interrupted != 0; }

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace ovixctl
