// Tables of numbers with names (statuses, OIDs, EtherTypes, message classes) and the lookups
// they share.
#ifndef OVIXCTL_NAMED_NUMBERS_H
#define OVIXCTL_NAMED_NUMBERS_H

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "values.h"

namespace ovixctl {

struct NamedNumber {
    uint32_t number;
    const char* name;
};

// The table's name for `number`, or null.
template <size_t N>
const char* NameOf(const NamedNumber (&table)[N], uint32_t number) {
    for (const NamedNumber& entry : table) {
        if (entry.number == number) return entry.name;
    }
    return nullptr;
}

// A name from the table in any case, or a number up to `max`. A word that starts with a letter
// and is no name throws UsageError "WHAT 'TEXT' " followed by `unknown`.
template <size_t N>
uint32_t ParseNameOrNumber(const NamedNumber (&table)[N], const std::string& text, uint32_t max,
                           const char* what, const std::string& unknown) {
    for (const NamedNumber& entry : table) {
        if (SameIgnoringCase(text, entry.name)) return entry.number;
    }
    if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
        throw UsageError(std::string(what) + " '" + text + "' " + unknown);
    }
    return static_cast<uint32_t>(ParseUnsigned(text, max, what));
}

}  // namespace ovixctl

#endif
