// Tables of numbers with names (statuses, OIDs) and the lookup they share.
#ifndef OVIXCTL_NAMED_NUMBERS_H
#define OVIXCTL_NAMED_NUMBERS_H

#include <cstddef>
#include <cstdint>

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

}  // namespace ovixctl

#endif
