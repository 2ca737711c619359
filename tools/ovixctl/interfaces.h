// The driver's interfaces as the commands see them, and the interface arguments people type:
// a GUID, a name, a unique prefix of a GUID, or an index from `ovixctl interfaces`.
#ifndef OVIXCTL_INTERFACES_H
#define OVIXCTL_INTERFACES_H

#include <memory>
#include <string>
#include <vector>

#include "session.h"

namespace ovixctl {

struct InterfaceEntry {
    GUID guid{};
    std::string name;
    BYTE mac[6] = {};
    DWORD mtu = 0;
    DWORD flags = 0;
};

// The driver's list, in its order; on failure the status, and `failedCall` names the export.
DWORD ListInterfaces(Context& context, std::vector<InterfaceEntry>& entries,
                     std::string& failedCall);
// The entry with this GUID, or null.
const InterfaceEntry* FindInterface(const std::vector<InterfaceEntry>& entries, const GUID& guid);

// One interface argument. A full GUID needs no lookup (an unknown one is the driver's to
// refuse); anything else is looked up in the interface list before any command runs.
struct InterfaceTarget {
    std::string text;   // as typed
    bool isGuid = false;
    GUID guid{};        // set once resolved
    std::string name;   // the interface's name once resolved, empty when not in the list

    // The name when known, else the GUID.
    std::string Shown() const;
};
using InterfaceTargets = std::vector<std::shared_ptr<InterfaceTarget>>;

std::shared_ptr<InterfaceTarget> MakeInterfaceTarget(const std::string& text);

// Looks up every target in `entries`, the driver's list: an exact name (any case), then an index
// (1 for the first interface), then a unique GUID prefix (braces and dashes optional). A full
// GUID only gets its name. Throws UsageError, listing the interfaces, for a target that matches
// none or several.
void ResolveInterfaceTargets(const std::vector<InterfaceEntry>& entries,
                             const InterfaceTargets& targets);

}  // namespace ovixctl

#endif
