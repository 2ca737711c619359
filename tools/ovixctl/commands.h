// The subcommands, each over the exports it stands for. Each prints its report and returns the
// process exit code it stands for.
#ifndef OVIXCTL_COMMANDS_H
#define OVIXCTL_COMMANDS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interfaces.h"
#include "report.h"
#include "session.h"

namespace ovixctl {

// Opens the session's client handle for a command; after a failure the report holds the status
// and says which export failed.
bool OpenHandle(Context& context, Report& report, void*& handle);

// Runs one parsed command, its own --json added to `context`'s; first "> TEXT" when `announce`,
// unless the output is quiet or JSON.
int RunCommand(const Context& context, const Command& command, bool announce);

int RunVersion(Context& context);
int RunInterfaces(Context& context);
int RunEcho(Context& context, const std::string& text);

// The four on/off requests that name one interface and carry nothing else.
enum class InterfaceSwitch { Block, Unblock, CountermeasuresOn, CountermeasuresOff };
int RunInterfaceSwitch(Context& context, InterfaceSwitch which, const InterfaceTarget& target);

// A null interface means every interface.
int RunCapture(Context& context, bool on, const InterfaceTarget* target, DWORD option);
int RunIcmpFilter(Context& context, const InterfaceTarget& target, DWORD value);
int RunEtherTypeFilter(Context& context, const InterfaceTarget& target, OVIX_FILTER_TYPE type,
                       std::vector<USHORT> etherTypes);
int RunSend(Context& context, const InterfaceTarget& target, std::vector<uint8_t> packet,
            uintptr_t sendContext);

int RunOidQuery(Context& context, const InterfaceTarget& target, DWORD oid, DWORD length,
                const std::vector<uint8_t>& input);
int RunOidSet(Context& context, const InterfaceTarget& target, DWORD oid,
              std::vector<uint8_t> data);
int RunOidMethod(Context& context, const InterfaceTarget& target, DWORD oid, DWORD methodId,
                 const std::vector<uint8_t>& input, DWORD outputLength);
// The OID names ovixctl knows, with their numbers; needs no driver.
int RunOidList(Context& context);

// How a watch shows each message's time, tcpdump's -t forms.
enum class TimeStamps {
    TimeOfDay,         // 14:03:07.123456, local (no -t)
    None,              // -t
    EpochSeconds,      // -tt: 1767362587.123456
    SincePrevious,     // -ttt: 00:00:00.200011
    DateAndTime,       // -tttt: 2026-12-24 14:03:07.123456, local
    SinceFirst,        // -ttttt: 00:00:01.400022
};

struct WatchOptions {
    uint64_t count = 0;    // messages shown; 0: no limit
    double seconds = 0;    // 0: no limit
    DWORD mask = 0xFFFFFFFFu;
    std::vector<uint32_t> classes;  // the classes shown; empty: every class
    // Only messages about these interfaces (and those of unknown classes); empty: all.
    std::vector<std::shared_ptr<InterfaceTarget>> interfaces;
    // Only frames of these EtherTypes; empty: all.
    std::vector<uint16_t> etherTypes;
    bool hexDump = false;     // each message whole, in hex
    int frameHex = 0;         // 1: each frame in hex without its Ethernet header, 2: with it
    TimeStamps timeStamps = TimeStamps::TimeOfDay;
    bool silent = false;      // nothing but errors on stdout and stderr: Wireshark runs it
    std::string writePath;    // saved here ("-": standard output); empty: not saved
    bool messagesFirst = false;  // the file's first interface is the messages interface
    std::string readPath;     // messages read from this capture file instead of the driver
    // Run one after another while the watch is registered, so that what they cause is seen.
    // Without a limit the watch ends shortly after the last; a failure ends them there.
    std::vector<Command> during;
};
int RunWatch(Context& context, const WatchOptions& options);

int RunRepair(Context& context);
int RunBindControl(Context& context);

}  // namespace ovixctl

#endif
