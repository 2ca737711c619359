// The common NDIS OIDs by name, so that "oid query GUID OID_GEN_LINK_SPEED" works.
#ifndef OVIXCTL_OIDS_H
#define OVIXCTL_OIDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "named_numbers.h"

namespace ovixctl {

// An OID name from the table (any case) or a 32-bit number; UsageError otherwise.
uint32_t ParseOid(const std::string& text, const char* what);
// The table's name for an OID, or null.
const char* OidName(uint32_t oid);
// "OID_GEN_LINK_SPEED (0x00010107)", or just the number.
std::string FormatOid(uint32_t oid);

// NDIS link speeds are in units of 100 bit/s: "1 Gbit/s", "300 Mbit/s".
std::string FormatLinkSpeed(uint64_t hundredsOfBits);

using OidEntry = NamedNumber;
// The table, in the order of the OIDs' numbers.
std::vector<OidEntry> KnownOids();
// A known OID's answer as people read it ("1 Gbit/s", "02:00:5e:4f:10:01"); empty for an OID
// without a known meaning or an answer of an unexpected size.
std::string DescribeOidValue(uint32_t oid, const uint8_t* data, size_t length);

}  // namespace ovixctl

#endif
