// Expected request records written out byte by byte, little-endian, independent of the
// library's record structs, so that a wrong offset or width in those structs shows.
#ifndef TESTS_REQUESTS_BYTE_BUILDER_H
#define TESTS_REQUESTS_BYTE_BUILDER_H

#include <win32emu/windows.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

class ByteBuilder {
public:
    ByteBuilder& U8(uint8_t value) {
        bytes.push_back(value);
        return *this;
    }
    ByteBuilder& U16(uint16_t value) { return Little(value, 2); }
    ByteBuilder& U32(uint32_t value) { return Little(value, 4); }
    ByteBuilder& U64(uint64_t value) { return Little(value, 8); }
    // The platform's GUID layout: Data1, Data2, Data3 little-endian, then Data4 as it is.
    ByteBuilder& Guid(const GUID& guid) {
        U32(guid.Data1).U16(guid.Data2).U16(guid.Data3);
        for (uint8_t b : guid.Data4) U8(b);
        return *this;
    }
    ByteBuilder& Zeros(size_t count) {
        bytes.insert(bytes.end(), count, 0);
        return *this;
    }
    ByteBuilder& Raw(const std::vector<uint8_t>& raw) {
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        return *this;
    }
    ByteBuilder& Raw(std::initializer_list<uint8_t> raw) { return Raw(std::vector<uint8_t>(raw)); }

    operator std::vector<uint8_t>() const { return bytes; }

private:
    ByteBuilder& Little(uint64_t value, int width) {
        for (int i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }

    std::vector<uint8_t> bytes;
};

// Distinct bytes in every position, so that a swapped or shifted field shows.
constexpr GUID kInterfaceGuid = {
    0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F}};

#endif
