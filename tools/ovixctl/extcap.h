// ovixctl as a Wireshark extcap: the calls Wireshark and tshark make of a program in their
// extcap folder, answered from the driver's interface list. One capture interface per driver
// interface (its frames, Ethernet) and one for the driver's messages (USER0, decoded by the Lua
// dissector quarnfd.lua); a capture is a silent watch that writes pcapng into Wireshark's FIFO.
#ifndef OVIXCTL_EXTCAP_H
#define OVIXCTL_EXTCAP_H

#include <string>
#include <vector>

#include "session.h"

namespace ovixctl {

struct ExtcapRequest {
    enum class Call { Interfaces, Dlts, Config, CheckFilter, Capture };
    Call call = Call::Interfaces;
    std::string interface;  // --extcap-interface
    std::string fifo;       // --fifo
    bool hasFilter = false;
    std::string filter;     // --extcap-capture-filter
    bool captureOn = false; // --capture-on: switch capture on before capturing
    bool hasClasses = false;
    std::string classes;    // --classes, the messages interface's class list
};

// True when the command line is an extcap call (it holds an --extcap-... option or --capture).
bool IsExtcapInvocation(int argc, char** argv);
// Throws UsageError for words that are no extcap call.
ExtcapRequest ParseExtcap(int argc, char** argv);
int RunExtcap(Context& context, const ExtcapRequest& request);

}  // namespace ovixctl

#endif
