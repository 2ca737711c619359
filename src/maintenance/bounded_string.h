// Bounded UTF-16 text routines for fixed-size buffers. None of them ever writes past the
// capacity, every one leaves the buffer terminated, and a result that does not fit is a failure
// instead of being cut short.
#ifndef QUARNFDAPI_MAINTENANCE_BOUNDED_STRING_H
#define QUARNFDAPI_MAINTENANCE_BOUNDED_STRING_H

#include "core/platform.h"

#include <cstddef>

namespace quarnfd {

// The length of `text` when its terminator lies within `capacity` characters, else `capacity`.
size_t BoundedLength(const WCHAR* text, size_t capacity);

// Appends `text` to the terminated contents of `buffer`. False, with `buffer` as it was, when
// the result and its terminator do not fit in `capacity` characters or `buffer` holds no
// terminator within them.
bool AppendBounded(WCHAR* buffer, size_t capacity, const WCHAR* text);

// Formats into `buffer`. The conversions understood are %u (an unsigned int argument, plain
// decimal) and %%. False, with `buffer` empty, when the result does not fit in `capacity`
// characters or the format holds any other conversion.
bool FormatBounded(WCHAR* buffer, size_t capacity, const WCHAR* format, ...);

}  // namespace quarnfd

#endif
