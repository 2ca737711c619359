// The console facts that differ between platforms: Ctrl-C and its kin, whether stderr is a
// terminal, and binary standard output.
#ifndef OVIXCTL_CONSOLE_H
#define OVIXCTL_CONSOLE_H

#include <cstdio>

namespace ovixctl {

// From now on the first Ctrl-C, SIGTERM or console close only sets a flag that long waits poll;
// a second one ends the process the platform's usual way. A write to a closed pipe fails with
// EPIPE instead of ending the process, so that a watch can finish its file.
void CatchInterrupt();
bool InterruptRequested();
bool StderrIsTerminal();
// Standard output carries a capture file from now on: the returned stream writes to it, without
// newline translation, and text that would have gone there goes to stderr. The same stream on
// every call.
FILE* TakeStandardOutputForCapture();

}  // namespace ovixctl

#endif
