#include "console.h"

#include <signal.h>
#include <unistd.h>

namespace ovixctl {
namespace {

volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

}  // namespace

void CatchInterrupt() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // One-shot: the default action is back for a second Ctrl-C or SIGTERM.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool InterruptRequested() { return interrupted != 0; }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

FILE* TakeStandardOutputForCapture() {
    static FILE* capture = [] {
        std::fflush(stdout);
        const int fd = dup(STDOUT_FILENO);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        return fd < 0 ? nullptr : fdopen(fd, "wb");
    }();
    return capture;
}

}  // namespace ovixctl
