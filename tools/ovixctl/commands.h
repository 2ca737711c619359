// The subcommands, each over the exports it stands for. Each prints its report and returns the
// process exit code it stands for.
#ifndef OVIXCTL_COMMANDS_H
#define OVIXCTL_COMMANDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "report.h"
#include "session.h"

namespace ovixctl {

// Opens the session's client handle for a command; after a failure the report holds the status
// and says which export failed.
bool OpenHandle(Context& context, Report& report, void*& handle);

int RunVersion(Context& context);
int RunInterfaces(Context& context);
int RunEcho(Context& context, const std::string& text);

// The four on/off requests that name one interface and carry nothing else.
enum class InterfaceSwitch { Block, Unblock, CountermeasuresOn, CountermeasuresOff };
int RunInterfaceSwitch(Context& context, InterfaceSwitch which, GUID guid);

// A null interface means every interface.
int RunCapture(Context& context, bool on, const GUID* guid, DWORD option);
int RunIcmpFilter(Context& context, GUID guid, DWORD value);
int RunEtherTypeFilter(Context& context, GUID guid, OVIX_FILTER_TYPE type,
                       std::vector<USHORT> etherTypes);
int RunSend(Context& context, GUID guid, std::vector<uint8_t> packet, uintptr_t sendContext);

int RunOidQuery(Context& context, GUID guid, DWORD oid, DWORD length,
                const std::vector<uint8_t>& input);
int RunOidSet(Context& context, GUID guid, DWORD oid, std::vector<uint8_t> data);
int RunOidMethod(Context& context, GUID guid, DWORD oid, DWORD methodId,
                 const std::vector<uint8_t>& input, DWORD outputLength);

struct WatchLimits {
    uint64_t count = 0;    // 0: no limit
    double seconds = 0;    // 0: no limit
    DWORD mask = 0xFFFFFFFFu;
};
int RunWatch(Context& context, const WatchLimits& limits);

int RunRepair(Context& context);
int RunBindControl(Context& context);

}  // namespace ovixctl

#endif
