// Pieces every driver request export shares.
#ifndef QUARNFDAPI_REQUESTS_REQUEST_RECORD_H
#define QUARNFDAPI_REQUESTS_REQUEST_RECORD_H

#include "core/heap.h"
#include "core/platform.h"

#include <cstring>

namespace quarnfd {

// A device request carries a 32-bit length, so a record of `fixedBytes` plus a caller-chosen
// `variableBytes` is refused when its size would not fit: a wrapped size would mean a short
// block and a copy past its end.
constexpr bool RecordSizeFits(DWORD fixedBytes, DWORD variableBytes) {
    return variableBytes <= 0xFFFFFFFFu - fixedBytes;
}

// Copies `bytes` from `source`, which may be null when `bytes` is 0.
inline void CopyBytes(void* destination, const void* source, size_t bytes) {
    if (bytes != 0) std::memcpy(destination, source, bytes);
}

// A record whose size depends on the caller: a fixed header followed by variable data, in a
// zeroed heap block of `size` bytes that lives as long as this object.
template <class Header>
class RequestBlock {
public:
    explicit RequestBlock(DWORD size)
        : size(size), bytes(static_cast<BYTE*>(AllocateZeroed(size))) {}
    ~RequestBlock() { FreeBlock(bytes); }
    RequestBlock(const RequestBlock&) = delete;
    RequestBlock& operator=(const RequestBlock&) = delete;

    bool IsAllocated() const { return bytes != nullptr; }
    DWORD Size() const { return size; }
    BYTE* Bytes() { return bytes; }
    Header& Record() { return *reinterpret_cast<Header*>(bytes); }
    // The variable data, right after the header.
    BYTE* Data() { return bytes + sizeof(Header); }

private:
    DWORD size;
    BYTE* bytes;
};

}  // namespace quarnfd

#endif
