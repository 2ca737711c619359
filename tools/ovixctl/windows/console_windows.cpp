#include "console.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

namespace ovixctl {
namespace {

volatile LONG interrupted = 0;

// The time Windows grants a handler of a console close before it ends the process; the main
// thread finishes the capture file in it and exits first.
constexpr DWORD kCloseGraceMilliseconds = 5000;

BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Returning ends the process at once, so wait here while the watch stops.
        InterlockedExchange(&interrupted, 1);
        Sleep(kCloseGraceMilliseconds);
        return TRUE;
    }
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // The second press goes on to the default handler, which ends the process.
    return InterlockedExchange(&interrupted, 1) == 0 ? TRUE : FALSE;
}

}  // namespace

void CatchInterrupt() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool InterruptRequested() { return interrupted != 0; }

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

FILE* TakeStandardOutputForCapture() {
    static FILE* capture = [] {
        std::fflush(stdout);
        const int fd = _dup(_fileno(stdout));
        _dup2(_fileno(stderr), _fileno(stdout));
        if (fd < 0) return static_cast<FILE*>(nullptr);
        _setmode(fd, _O_BINARY);
        return _fdopen(fd, "wb");
    }();
    return capture;
}

}  // namespace ovixctl
