// The console facts that differ between platforms: Ctrl-C and whether stderr is a terminal.
#ifndef OVIXCTL_CONSOLE_H
#define OVIXCTL_CONSOLE_H

namespace ovixctl {

// From now on the first Ctrl-C only sets a flag that long waits poll; a second one ends the
// process the platform's usual way.
void CatchInterrupt();
bool InterruptRequested();
bool StderrIsTerminal();

}  // namespace ovixctl

#endif
