// The common NDIS OIDs by name, so that "oid query GUID OID_GEN_LINK_SPEED" works.
#ifndef OVIXCTL_OIDS_H
#define OVIXCTL_OIDS_H

#include <cstdint>
#include <string>

namespace ovixctl {

// An OID name from the table (any case) or a 32-bit number; UsageError otherwise.
uint32_t ParseOid(const std::string& text, const char* what);
// The table's name for an OID, or null.
const char* OidName(uint32_t oid);
// "OID_GEN_LINK_SPEED (0x00010107)", or just the number.
std::string FormatOid(uint32_t oid);

}  // namespace ovixctl

#endif
